#include "platform/systemextensions/service/SystemExtensionService.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/dispatch/test/TestClock.h"
#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/ServiceChannel.h"
#include "platform/systemextensions/ServiceClientBackend.h"
#include "platform/systemextensions/ServicePaths.h"
#include "platform/systemextensions/service/ServiceListener.h"
#include "tests/host/HostFixture.h"
#include "tests/support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using velmo::test::eventually;

constexpr const char* kId = "com.example.Camera";

// The processes this one started that are still there (zombies included).
std::size_t childProcesses() {
  const std::string self = std::to_string(::getpid());
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // pid (name) state parent ...; the name may hold spaces.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    std::string parent;
    rest >> state >> parent;
    if (parent == self) ++count;
  }
  return count;
}

// What a request's delegate heard, in order, from the delivery queue.
class RecordingDelegate : public OSSystemExtensionRequestDelegate {
 public:
  OSSystemExtensionReplacementAction actionForReplacingExtension(const OSSystemExtensionRequest&,
                                                                 const OSSystemExtensionProperties& existing,
                                                                 const OSSystemExtensionProperties& ext) override {
    add("replace " + existing.bundleShortVersion + " with " + ext.bundleShortVersion);
    return replace ? OSSystemExtensionReplacementActionReplace : OSSystemExtensionReplacementActionCancel;
  }
  void requestNeedsUserApproval(const OSSystemExtensionRequest&) override { add("approval"); }
  void didFinishWithResult(const OSSystemExtensionRequest&, OSSystemExtensionRequestResult result) override {
    add("finished " + std::to_string(static_cast<long>(result)));
  }
  void didFailWithError(const OSSystemExtensionRequest&, const NSError& error) override {
    add("failed " + std::to_string(error.code));
  }
  void foundProperties(const OSSystemExtensionRequest&, const std::vector<OSSystemExtensionProperties>& p) override {
    add("properties " + std::to_string(p.size()) + (p.empty() ? "" : " " + p[0].bundleShortVersion));
  }
  std::vector<std::string> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  bool heard(const std::string& event) const {
    return eventually([&] {
      const auto all = events();
      return std::find(all.begin(), all.end(), event) != all.end();
    });
  }
  bool replace = true;

 private:
  void add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex lock_;
  std::vector<std::string> events_;
};

class SystemExtensionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "run").c_str(), 0700);
    application = dir / "Host.app";
    writeExtension(application, "1.0");
    startService();
    OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(application));
  }
  void TearDown() override {
    stopService();
    // Requests still open fail once the service is gone; nobody may hear it.
    for (auto& request : requests) request->setDelegate(nullptr);
    dispatch_sync(queue, [] {});
    OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr);
  }
  // A delegate that lives as long as the test's requests.
  RecordingDelegate& newDelegate() { return delegates.emplace_back(); }
  void startService() {
    service = systemextensions::SystemExtensionService::create(state);
    service->start();
    std::string error;
    listener = systemextensions::ServiceListener::listen(systemextensions::serviceSocketPath(), service, &error);
    ASSERT_TRUE(listener) << error;
  }
  void stopService() {
    listener.reset();
    if (service) service->shutdown();
    service.reset();
  }

  // An application carrying an extension whose program just waits.
  void writeExtension(const std::string& app, const std::string& version, const std::string& identifier = kId,
                      const std::string& script = "#!/bin/sh\nexec sleep 600\n") {
    const std::string bundle = "Contents/Library/SystemExtensions/" + identifier + ".systemextension";
    dir.write(std::filesystem::path(app).filename().string() + "/" + bundle + "/Contents/Info.plist",
              velmo::test::infoPlist(identifier, version));
    const std::string program = dir.write(std::filesystem::path(app).filename().string() + "/" + bundle +
                                              "/Contents/MacOS/" + identifier,
                                          script);
    ::chmod(program.c_str(), 0755);
  }

  std::shared_ptr<OSSystemExtensionRequest> activate(RecordingDelegate& delegate, const std::string& identifier = kId) {
    auto request = OSSystemExtensionRequest::activationRequestForExtension(identifier, queue);
    request->setDelegate(&delegate);
    requests.push_back(request);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    return request;
  }

  // The control program's conversation: the lines, then "ok" or the error.
  std::vector<std::string> control(const systemextensions::Message& request) {
    std::string error;
    auto channel = systemextensions::ServiceChannel::connectTo(systemextensions::serviceSocketPath(), &error);
    EXPECT_TRUE(channel) << error;
    if (!channel) return {};
    channel->send(request);
    std::vector<std::string> lines;
    while (auto reply = channel->receive()) {
      if ((*reply)[0] == "line") {
        lines.push_back((*reply)[1]);
        continue;
      }
      lines.push_back((*reply)[0] == "ok" ? "ok" : "error: " + reply->back());
      break;
    }
    return lines;
  }

  // The pid the status reports for the extension's program, 0 when none runs.
  pid_t runningPid() {
    for (const auto& line : control({"status"})) {
      const auto at = line.find(std::string(kId) + ": running, pid ");
      if (at == 0) return std::stoi(line.substr(std::string(kId).size() + 15));
    }
    return 0;
  }
  bool waitingToRestart() {
    for (const auto& line : control({"status"})) {
      if (line.rfind(std::string(kId) + ": waiting to restart", 0) == 0) return true;
    }
    return false;
  }
  std::string installedVersion() {
    const auto lines = control({"list"});
    return lines.size() == 2 ? lines[0] : "";
  }

  velmo::test::TemporaryDirectory dir;
  velmo::test::ScopedSetting runtime{"VELMO_PLATFORM_RUNTIME_DIR", dir / "run"};
  std::string state = dir / "state";
  std::string application;
  dispatch::TestClock clock;
  dispatch_queue_t queue = dispatch_queue_create("test.delegate", DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<systemextensions::SystemExtensionService> service;
  std::unique_ptr<systemextensions::ServiceListener> listener;
  std::deque<RecordingDelegate> delegates;
  std::vector<std::shared_ptr<OSSystemExtensionRequest>> requests;
};

TEST_F(SystemExtensionServiceTest, InstallsOnlyOnceTheUserApprovesThenRunsTheProgram) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  EXPECT_EQ(control({"list"}), (std::vector<std::string>{std::string(kId) + "\t1.0\t[activated waiting for user]", "ok"}));
  clock.advance(24h);
  EXPECT_EQ(delegate.events(), std::vector<std::string>{"approval"}) << "approval never times out";
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));

  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(delegate.heard("finished 0"));
  EXPECT_TRUE(std::filesystem::exists(state + "/installed/" + kId + "/" + kId + ".systemextension/Contents/Info.plist"));
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.0\t[activated enabled]");
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  EXPECT_EQ(::kill(runningPid(), 0), 0);
  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"error: nothing waits for approval under " + std::string(kId)});
}

TEST_F(SystemExtensionServiceTest, ASecondActivationAsksThenReplacesTheRunningProgram) {
  RecordingDelegate& first = newDelegate();
  activate(first);
  ASSERT_TRUE(first.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(first.heard("finished 0"));
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  const pid_t old = runningPid();

  writeExtension(application, "1.1");
  RecordingDelegate& second = newDelegate();
  activate(second);
  ASSERT_TRUE(second.heard("finished 0"));
  EXPECT_EQ(second.events(), (std::vector<std::string>{"replace 1.0 with 1.1", "finished 0"})) << "approved once is enough";
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.1\t[activated enabled]");
  ASSERT_TRUE(eventually([&] { return runningPid() > 0 && runningPid() != old; }));
  EXPECT_TRUE(eventually([&] { return ::kill(old, 0) != 0; })) << "the replaced program ended";

  RecordingDelegate& declining = newDelegate();
  declining.replace = false;
  activate(declining);
  EXPECT_TRUE(declining.heard("failed " + std::to_string(OSSystemExtensionErrorRequestCanceled)));
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.1\t[activated enabled]");
}

TEST_F(SystemExtensionServiceTest, UninstallStopsTheProgramAndForgetsTheApproval) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  const pid_t pid = runningPid();
  EXPECT_EQ(control({"uninstall", kId}), std::vector<std::string>{"ok"});
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));
  EXPECT_EQ(control({"uninstall", kId}), std::vector<std::string>{"error: " + std::string(kId) + " is not installed"});

  RecordingDelegate& again = newDelegate();
  activate(again);
  EXPECT_TRUE(again.heard("approval")) << "asked again after an uninstall";
}

// While a replaced program takes its time to stop, what comes next for the
// same extension waits for the replacement to finish.
class ReplacementUnderWayTest : public SystemExtensionServiceTest {
 protected:
  void SetUp() override {
    SystemExtensionServiceTest::SetUp();
    writeExtension(application, "1.0", kId, "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n");
    RecordingDelegate& first = newDelegate();
    activate(first);
    ASSERT_TRUE(first.heard("approval"));
    control({"approve", kId});
    ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
    writeExtension(application, "1.1");
    activate(replacing);
    ASSERT_TRUE(replacing.heard("replace 1.0 with 1.1"));
    // The old program is being stopped (it ignores the SIGTERM) once the
    // status no longer shows it.
    ASSERT_TRUE(eventually([&] { return control({"status"}).size() == 2; }));
  }
  RecordingDelegate& replacing = newDelegate();
};

TEST_F(ReplacementUnderWayTest, AnUninstallTakesEffectAfterIt) {
  EXPECT_EQ(control({"uninstall", kId}), std::vector<std::string>{"ok"});
  clock.advance(5s);  // the old program's SIGKILL
  ASSERT_TRUE(replacing.heard("finished 0"));
  // Removed once the successor, started meanwhile, has stopped.
  EXPECT_TRUE(eventually([&] { return control({"list"}) == std::vector<std::string>{"ok"}; }));
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));
  EXPECT_EQ(childProcesses(), 0u);
}

TEST_F(ReplacementUnderWayTest, ALaterReplacementFollowsItAndRunsAlone) {
  const std::string later = dir / "Later.app";
  writeExtension(later, "1.2");
  OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(later));
  RecordingDelegate& laterDelegate = newDelegate();
  activate(laterDelegate);
  ASSERT_TRUE(laterDelegate.heard("replace 1.0 with 1.2"));
  clock.advance(5s);  // the old program's SIGKILL
  ASSERT_TRUE(replacing.heard("finished 0"));
  ASSERT_TRUE(laterDelegate.heard("finished 0"));
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.2\t[activated enabled]");
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  EXPECT_TRUE(eventually([&] { return childProcesses() == 1; })) << childProcesses() << " programs run";
}

TEST_F(SystemExtensionServiceTest, AProgramThatIgnoresTheStopIsKilledFiveSecondsLater) {
  writeExtension(application, "1.0", kId, "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n");
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  const pid_t stubborn = runningPid();
  EXPECT_EQ(control({"uninstall", kId}), std::vector<std::string>{"ok"});
  clock.advance(4999ms);
  EXPECT_TRUE(std::filesystem::exists(state + "/installed/" + kId)) << "removed only once the program has ended";
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(state + "/installed/" + kId); }));
  EXPECT_NE(::kill(stubborn, 0), 0);
}

TEST_F(SystemExtensionServiceTest, AShutDownDuringAReplacementWaitsForTheOldProgramAndStartsNoSuccessor) {
  writeExtension(application, "1.0", kId, "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n");
  RecordingDelegate& first = newDelegate();
  activate(first);
  ASSERT_TRUE(first.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  const pid_t stubborn = runningPid();

  writeExtension(application, "1.1");
  RecordingDelegate& second = newDelegate();
  activate(second);
  ASSERT_TRUE(second.heard("replace 1.0 with 1.1"));
  // The old program is being stopped (it ignores the SIGTERM) once the
  // status no longer shows it.
  ASSERT_TRUE(eventually([&] {
    const auto status = control({"status"});
    return status.size() == 2;
  }));
  // What runs when the shut-down returns: nothing.
  auto stopped = std::async(std::launch::async, [&] {
    stopService();
    return std::make_pair(::kill(stubborn, 0) == 0, childProcesses());
  });
  // The old program ends with its SIGKILL, 5 s after its stop; the wait
  // only lets a shut-down that does not wait for it return first.
  stopped.wait_for(200ms);
  clock.advance(5s);
  const auto [stubbornRan, children] = stopped.get();
  EXPECT_FALSE(stubbornRan) << "the old program outlived the service";
  EXPECT_EQ(children, 0u) << "a program runs after the shut-down";
  // The replacement is installed, to run when the service next starts.
  std::ifstream installed(state + "/installed/" + kId + "/" + kId + ".systemextension/Contents/Info.plist");
  const std::string plist{std::istreambuf_iterator<char>(installed), std::istreambuf_iterator<char>()};
  EXPECT_NE(plist.find("<string>1.1</string>"), std::string::npos) << plist;
}

TEST_F(SystemExtensionServiceTest, ACrashedProgramIsRestartedAfterABackOff) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  for (const auto backOff : {1000ms, 2000ms}) {
    const pid_t crashed = runningPid();
    ::kill(crashed, SIGKILL);
    ASSERT_TRUE(eventually([&] { return waitingToRestart(); }));
    clock.advance(backOff - 1ms);
    EXPECT_TRUE(waitingToRestart()) << "too early after " << backOff.count() << " ms";
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return runningPid() > 0 && runningPid() != crashed; }));
  }
  const auto status = control({"status"});
  EXPECT_NE(status[1].find("restarts 2, last was killed by signal"), std::string::npos) << status[1];
}

TEST_F(SystemExtensionServiceTest, AProgramGetsOnlyItsStandardDescriptors) {
  // A descriptor of the service's process that is left open across exec,
  // as one inherited from whoever started the service.
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  const std::string folder = "/proc/" + std::to_string(runningPid()) + "/fd";
  auto descriptors = [&] {
    std::set<std::string> open;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      open.insert(it->path().filename().string());
    }
    return open;
  };
  // The shell holds its script until it has become the program it runs.
  const std::set<std::string> standard{"0", "1", "2"};
  EXPECT_TRUE(eventually([&] { return descriptors() == standard; }))
      << ::testing::PrintToString(descriptors());
  ::close(inherited[0]);
  ::close(inherited[1]);
}

TEST_F(SystemExtensionServiceTest, AnUninstallWhileARestartIsDueCancelsTheRestart) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  ::kill(runningPid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return waitingToRestart(); }));
  EXPECT_EQ(control({"uninstall", kId}), std::vector<std::string>{"ok"});
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));
  clock.advance(1s);
  // The voided restart would have run on the service's queue by the time
  // it answers.
  EXPECT_EQ(control({"status"}).size(), 2u);
  EXPECT_EQ(childProcesses(), 0u) << "the uninstalled program was started again";
}

TEST_F(SystemExtensionServiceTest, InstalledExtensionsRunAgainWhenTheServiceStarts) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  const pid_t before = runningPid();
  stopService();
  EXPECT_EQ(::kill(before, 0), -1) << "the service stops its programs";
  startService();
  EXPECT_TRUE(eventually([&] { return runningPid() > 0; }));
}

TEST_F(SystemExtensionServiceTest, RequestsThatCannotGoOnFail) {
  RecordingDelegate& missing = newDelegate();
  activate(missing, "com.example.NotInTheBundle");
  EXPECT_TRUE(missing.heard("failed " + std::to_string(OSSystemExtensionErrorExtensionNotFound)));

  RecordingDelegate& first = newDelegate();
  activate(first);
  ASSERT_TRUE(first.heard("approval"));
  RecordingDelegate& second = newDelegate();
  activate(second);
  EXPECT_TRUE(first.heard("failed " + std::to_string(OSSystemExtensionErrorRequestSuperseded)));
  EXPECT_TRUE(second.heard("approval"));
  control({"approve", kId});
  EXPECT_TRUE(second.heard("finished 0"));
  EXPECT_EQ(first.events().size(), 2u);

  auto properties = OSSystemExtensionRequest::propertiesRequestForExtension(kId, queue);
  RecordingDelegate& asking = newDelegate();
  properties->setDelegate(&asking);
  requests.push_back(properties);
  OSSystemExtensionManager::sharedManager().submitRequest(properties);
  EXPECT_TRUE(asking.heard("properties 1 1.0"));
}

TEST_F(SystemExtensionServiceTest, ItCanBeToldToAnswerRebootOrFail) {
  EXPECT_EQ(control({"outcome", "reboot"}), std::vector<std::string>{"ok"});
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  EXPECT_TRUE(delegate.heard("finished 1"));
  EXPECT_EQ(runningPid(), 0) << "it starts after a restart";

  EXPECT_EQ(control({"outcome", "fail:9"}), std::vector<std::string>{"ok"});
  RecordingDelegate& failing = newDelegate();
  activate(failing);
  EXPECT_TRUE(failing.heard("failed 9"));
  EXPECT_EQ(control({"outcome", "sometimes"}).back().rfind("error: ", 0), 0u);
}

TEST_F(SystemExtensionServiceTest, WithoutAServiceTheRequestFails) {
  stopService();
  velmo::test::ScopedSetting noProgram("VELMO_PLATFORM_SYSTEM_EXTENSION_SERVICE", dir / "no-such-program");
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  EXPECT_TRUE(delegate.heard("failed " + std::to_string(OSSystemExtensionErrorUnknown)));
}

}  // namespace
