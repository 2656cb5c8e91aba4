#include "host/Helper/DriverInstaller.h"

#include "tests/host/HostFixture.h"

namespace {

using namespace std::chrono_literals;

// There is no blank at the end: some messages follow the colon directly and others after a space,
// so each expectation adds its own.
const std::string kPrefix = "VelmoQuill VelmoRoomDevice.DriverInstaller:";

OSSystemExtensionProperties version(const std::string& shortVersion) {
  OSSystemExtensionProperties p;
  p.bundleIdentifier = "com.Tavick.RoomDevice";
  p.bundleShortVersion = shortVersion;
  p.isEnabled = true;
  return p;
}

class DriverInstallerTest : public velmo::test::HostFixture {
 protected:
  // Installs from an application holding the extension, and checks what the
  // submission itself says.
  std::shared_ptr<OSSystemExtensionRequest> submit() {
    makeApplication({{"com.Tavick.RoomDevice.systemextension", "com.Tavick.RoomDevice"}});
    DriverInstaller::shared().installDriver();
    auto request = onlyRequest();
    EXPECT_EQ(request->identifier(), "com.Tavick.RoomDevice");
    EXPECT_EQ(request->kind(), OSSystemExtensionRequest::Kind::activation);
    EXPECT_EQ(request->delegate(), &DriverInstaller::shared());
    EXPECT_EQ(out.text(), "hkagjhagdfhj\n");
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{kPrefix + " installDriver start", kPrefix + " installDriver end"}));
    out.clear();
    logs.clear();
    return request;
  }
  DriverInstaller& installer = DriverInstaller::shared();
};

TEST_F(DriverInstallerTest, ACompletedActivationShowsTheDevicesAndEndsFiveSecondsLater) {
  auto request = submit();
  // The manager is shared by the whole process, so the count is taken as a baseline and not
  // assumed to be 1.
  const std::size_t active = OSSystemExtensionManager::sharedManager().activeRequestCount();
  request->deliverFinished(OSSystemExtensionRequestCompleted);
  EXPECT_EQ(velmo::test::screenCaptureDevicesAllowed(), 0u) << "callbacks arrive on the main queue";
  velmo::test::drainMainQueue();
  // Result 0 takes the branch that also reports the notification and schedules the exit; result 1
  // in the reboot test does neither, though both make the devices visible.
  EXPECT_EQ(out.text(), "request finished withresult: 0\nget notiifcation\n");
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              kPrefix + "request finished withresult: 0",
                              kPrefix + " get notiifcation",
                              kPrefix + " makeDevicesVisible start",
                              kPrefix + " makeDevicesVisible end",
                              kPrefix + "request finished withresult: 0 end",
                          }));
  EXPECT_EQ(velmo::test::screenCaptureDevicesAllowed(), 1u);
  EXPECT_EQ(OSSystemExtensionManager::sharedManager().activeRequestCount(), active - 1) << "the manager let it go";
  advance(4999ms);
  EXPECT_TRUE(exits.empty());
  advance(1ms);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(DriverInstallerTest, AfterRebootTheDevicesAreShownAndTheApplicationStaysOpen) {
  auto request = submit();
  request->deliverFinished(OSSystemExtensionRequestWillCompleteAfterReboot);
  velmo::test::drainMainQueue();
  EXPECT_EQ(out.text(), "request finished withresult: 1\n");
  EXPECT_EQ(logs.count(kPrefix + " makeDevicesVisible end"), 1u);
  EXPECT_EQ(logs.count(kPrefix + " get notiifcation"), 0u);
  EXPECT_EQ(velmo::test::screenCaptureDevicesAllowed(), 1u);
  advance(1h);
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(DriverInstallerTest, AFailureIsReportedThreeWaysAndWrittenOnceToTheFileLog) {
  auto request = submit();
  NSError error = OSSystemExtensionErrorWithCode(OSSystemExtensionErrorExtensionNotFound);
  request->deliverFailure(error);
  request->deliverFinished(OSSystemExtensionRequestCompleted);  // a request ends once
  velmo::test::drainMainQueue();
  EXPECT_EQ(out.count("request failed: Extension not found in App bundle.\n"), 1u);
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              kPrefix + " request failed: " + error.description(),
                              kPrefix + " request failed: Extension not found in App bundle.",
                          }));
  const std::string contents = velmo::test::readFile(logFile());
  EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), 0);
  const std::string tail = "  [‼️][DriverInstaller.cpp] request(_:didFailWithError:) -> " + kPrefix +
                           " request failed: Extension not found in App bundle.";
  ASSERT_GE(contents.size(), tail.size());
  EXPECT_EQ(contents.substr(contents.size() - tail.size()), tail);
  EXPECT_EQ(velmo::test::screenCaptureDevicesAllowed(), 0u);
  advance(1h);
  EXPECT_TRUE(exits.empty());
}

TEST_F(DriverInstallerTest, ApprovalIsWaitedForAsLongAsItTakes) {
  auto request = submit();
  const std::size_t active = OSSystemExtensionManager::sharedManager().activeRequestCount();
  request->deliverNeedsUserApproval();
  velmo::test::drainMainQueue();
  EXPECT_EQ(out.text(), "Extension need user ap[proval\n");
  EXPECT_EQ(logs.texts(), std::vector<std::string>{kPrefix + "Extension need user ap[proval"});
  // A day passes without a timeout, a repeated request or an exit. The finish delivered afterwards
  // must still be handled as a normal completion.
  advance(24h);
  EXPECT_EQ(backend->submitted().size(), 1u) << "no second request";
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(OSSystemExtensionManager::sharedManager().activeRequestCount(), active) << "still held";

  request->deliverFinished(OSSystemExtensionRequestCompleted);
  velmo::test::drainMainQueue();
  EXPECT_EQ(velmo::test::screenCaptureDevicesAllowed(), 1u);
  advance(5s);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(DriverInstallerTest, AnInstalledExtensionIsReplacedWhateverTheVersions) {
  auto request = submit();
  std::vector<OSSystemExtensionReplacementAction> answers;
  for (const auto& [installed, shipped] :
       std::vector<std::pair<std::string, std::string>>{{"1.0", "1.0"}, {"2.0", "1.0"}}) {
    request->deliverReplacementQuestion(version(installed), version(shipped),
                                        [&](OSSystemExtensionReplacementAction a) { answers.push_back(a); });
  }
  velmo::test::drainMainQueue();
  EXPECT_EQ(answers, (std::vector<OSSystemExtensionReplacementAction>{OSSystemExtensionReplacementActionReplace,
                                                                      OSSystemExtensionReplacementActionReplace}));
  EXPECT_EQ(out.text(), "Replace Extension version 1.0 with 1.0\nReplace Extension version 2.0 with 1.0\n");
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{kPrefix + " Replace Extension version 1.0 with 1.0",
                                                    kPrefix + " Replace Extension version 2.0 with 1.0"}));
}

TEST_F(DriverInstallerTest, ARefusedPropertyWriteChangesNothingTheInstallerDoes) {
  auto request = submit();
  // The forced status stays until TearDown resets it, and the next SetUp needs a working write to
  // put the property back to 0. Here the installer logs the same lines and exits on time although
  // the setting stays at 0.
  cmio::setSystemObjectWriteStatusForTesting(kCMIOHardwareUnspecifiedError);
  request->deliverFinished(OSSystemExtensionRequestCompleted);
  velmo::test::drainMainQueue();
  EXPECT_EQ(logs.count(kPrefix + " makeDevicesVisible start"), 1u);
  EXPECT_EQ(logs.count(kPrefix + " makeDevicesVisible end"), 1u);
  EXPECT_EQ(logs.count(kPrefix + "request finished withresult: 0 end"), 1u);
  EXPECT_EQ(velmo::test::screenCaptureDevicesAllowed(), 0u);
  advance(5s);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(DriverInstallerTest, TheFirstVisibleEntryIsActivated) {
  // b is created before a, yet a is expected: the choice goes by name and not by the order of
  // creation, and a name that starts with a dot does not count.
  makeApplication({{".a.systemextension", "com.example.hidden"},
                   {"b.systemextension", "com.example.second"},
                   {"a.systemextension", "com.example.first"}});
  installer.installDriver();
  EXPECT_EQ(onlyRequest()->identifier(), "com.example.first");
}

TEST_F(DriverInstallerTest, AHiddenEntryIsNeverChosen) {
  makeApplication({{".0.systemextension", "com.example.hidden"}, {"z.systemextension", "com.example.shown"}});
  installer.installDriver();
  EXPECT_EQ(onlyRequest()->identifier(), "com.example.shown");
}

TEST_F(DriverInstallerTest, ABundleWithoutIdentifierGivesUpAndStaysOpen) {
  // The dash makes a bundle folder without Info.plist. Unlike a missing extension, which ends the
  // process, this only stops the attempt after the start line, with no request and no end line.
  makeApplication({{"a.systemextension", "-"}});
  installer.installDriver();
  EXPECT_TRUE(backend->submitted().empty());
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{kPrefix + " installDriver start",
                                                    kPrefix + " installDriver failed in finding bundle identifier"}));
  EXPECT_EQ(out.text(), "");
  advance(1h);
  EXPECT_TRUE(exits.empty());
}

TEST_F(DriverInstallerTest, PropertiesArePrintedAndAnEmptyListOnlyCounted) {
  auto request = OSSystemExtensionRequest::propertiesRequestForExtension("com.Tavick.RoomDevice", nullptr);
  OSSystemExtensionProperties off = version("0.9");
  off.isEnabled = false;
  // Called directly, without a submission. After the count, each entry prints its enabled flag,
  // identifier and version; the closing true is a line of its own, and an empty list leaves it
  // out.
  installer.foundProperties(*request, {version("1.0"), off});
  EXPECT_EQ(out.text(), "2\ntrue\ncom.Tavick.RoomDevice\n1.0\nfalse\ncom.Tavick.RoomDevice\n0.9\ntrue\n");
  out.clear();
  installer.foundProperties(*request, {});
  EXPECT_EQ(out.text(), "0\n");
}

using DriverInstallerDeathTest = DriverInstallerTest;

TEST_F(DriverInstallerDeathTest, NoExtensionToActivateStopsTheApplication) {
  // EXPECT_EXIT runs its statement in a child process, so a real exit can be observed without
  // ending the test. The threadsafe style starts that child as a fresh run of the test program
  // instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No extensions folder at all.
  DriverInstaller::setMainBundlePathForTesting(dir / "Empty.app");
  EXPECT_EXIT(installer.installDriver(), ::testing::ExitedWithCode(EXIT_FAILURE),
              "Fatal error: Error in reading The folder \u201CSystemExtensions\u201D doesn\u2019t exist.\n");
  // A folder with nothing visible in it.
  makeApplication({{".hidden.systemextension", "com.example.hidden"}});
  EXPECT_EXIT(installer.installDriver(), ::testing::ExitedWithCode(EXIT_FAILURE), "Fatal error:  No url found\n");
  // The first entry is a plain file, though a bundle follows.
  makeApplication({{"a.txt", ""}, {"b.systemextension", "com.example.b"}});
  // makeApplication only adds entries, so the hidden one is still in the folder. The plain file
  // a.txt comes first by name and is taken as the choice; the installer does not go on to the
  // bundle after it.
  EXPECT_EXIT(installer.installDriver(), ::testing::ExitedWithCode(EXIT_FAILURE), "Fatal error: Bunmdle not found\n");
  EXPECT_TRUE(backend->submitted().empty());
}

}  // namespace
