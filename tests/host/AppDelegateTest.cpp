#include "host/AppDelegate.h"

#include "platform/appkit/NSApplication.h"
#include "tests/host/HostFixture.h"

namespace {

using namespace std::chrono_literals;
using velmo::test::ScopedSetting;

class AppDelegateTest : public velmo::test::HostFixture {
 protected:
  // The base prepares the folders and fakes first. An application with an extension is needed
  // because installDriver ends the process when it finds none to activate.
  void SetUp() override {
    HostFixture::SetUp();
    makeApplication({{"com.Tavick.RoomDevice.systemextension", "com.Tavick.RoomDevice"}});
  }
  AppDelegate delegate;
};

TEST_F(AppDelegateTest, TheVersionGateTakesOneBranchFiveSecondsAfterLaunch) {
  const struct {
    const char* version;
    bool served;
  } cases[] = {{"13.6", false}, {"14.0.3", false}, {"14.1", true}, {"14.6", true}, {"15.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ScopedSetting version("VELMO_PLATFORM_OS_VERSION", c.version);
    out.clear();
    logs.clear();
    exits.clear();
    const std::size_t submittedBefore = backend->submitted().size();

    delegate.applicationDidFinishLaunching(NSNotification{NSApplicationDidFinishLaunchingNotification});
    const std::string launchLog =
        c.served ? "Here mac os version is gretor than 14.1" : "Here mac os version is less than 14.1";
    EXPECT_EQ(logs.texts(), std::vector<std::string>{launchLog});
    if (c.served) {
      EXPECT_EQ(out.text(), "");
    } else {
      const std::string patch = std::string(c.version) == "14.0.3" ? "3" : "0";
      const std::string minor = std::string(c.version).substr(3, 1);
      EXPECT_EQ(out.text(), "OS version major: " + std::string(c.version).substr(0, 2) +
                                "\nOS version minor: " + minor + "\nOS version patch: " + patch + "\n");
    }

    advance(4999ms);
    EXPECT_EQ(logs.count("VelmoQuill VelmoRoomDevice.DriverInstaller: installDriver start"), 0u);
    EXPECT_TRUE(exits.empty());

    advance(1ms);
    if (c.served) {
      EXPECT_EQ(logs.count("VelmoQuill VelmoRoomDevice.DriverInstaller: installDriver start"), 1u);
      EXPECT_EQ(backend->submitted().size(), submittedBefore + 1);
      EXPECT_TRUE(exits.empty());
    } else {
      EXPECT_EQ(exits, std::vector<int>{0});
      EXPECT_EQ(logs.count("VelmoQuill VelmoRoomDevice.DriverInstaller: installDriver start"), 0u);
      EXPECT_EQ(backend->submitted().size(), submittedBefore);
    }
  }
}

TEST_F(AppDelegateTest, AnswersItsOtherQuestionsQuietly) {
  EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState());
  delegate.applicationWillTerminate(NSNotification{NSApplicationWillTerminateNotification});
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(logs.texts().empty());
}

}  // namespace
