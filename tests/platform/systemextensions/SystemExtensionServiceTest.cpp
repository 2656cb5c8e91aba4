/*
 * Runs the extension service inside the test process and checks it by what requests, control
 * conversations, the state folder and the process table show. Requests go from the shared manager
 * through a client backend to the service's socket, and a recording delegate keeps the answers as
 * short event strings; the tests play the user by sending control messages over connections of
 * their own. Programs are real processes, so their starts and ends are polled for, while back-offs
 * and kill delays run on a test clock that the tests move. Later suites use the same fixture for
 * approvals by digest, hostile bundles, half-done swaps, leftover processes and file modes.
 */
#include "platform/systemextensions/service/SystemExtensionService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/dispatch/test/TestClock.h"
#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/ServiceChannel.h"
#include "platform/systemextensions/ServiceClientBackend.h"
#include "platform/systemextensions/ServicePaths.h"
#include "platform/systemextensions/TerminalText.h"
#include "platform/systemextensions/service/BundleContents.h"
#include "platform/systemextensions/service/ProgramRecords.h"
#include "platform/systemextensions/service/ServiceListener.h"
#include "tests/host/HostFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForeignPeer.h"

namespace {

using namespace std::chrono_literals;
using velmo::test::eventually;

// The identifier of the fixture's extension unless a test names another; the bundle's folder and
// its program are named after it too.
constexpr const char* kId = "com.example.Camera";

// The processes this one started that are still there (zombies included).
std::size_t childProcesses() {
  // The service runs inside the test process, so its programs are children of this one. A count of
  // 0 shows that they were reaped as well as ended.
  const std::string self = std::to_string(::getpid());
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    // A process may end between the listing and this open, and many entries of /proc are no
    // processes; neither yields a line, and both are passed over.
    std::ifstream stat(it->path() / "stat");
    std::string line;
    // The name may hold a closing bracket too, so the last one is taken: in `412 (a) b) S 97` the
    // rest is ` S 97`, which gives state S and parent 97.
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
  // Notes both versions before answering from `replace`, so the event is there even when the
  // answer is to cancel.
  OSSystemExtensionReplacementAction actionForReplacingExtension(const OSSystemExtensionRequest&,
                                                                 const OSSystemExtensionProperties& existing,
                                                                 const OSSystemExtensionProperties& ext) override {
    add("replace " + existing.bundleShortVersion + " with " + ext.bundleShortVersion);
    return replace ? OSSystemExtensionReplacementActionReplace : OSSystemExtensionReplacementActionCancel;
  }
  void requestNeedsUserApproval(const OSSystemExtensionRequest&) override { add("approval"); }
  // The number is the result's raw value: `finished 0` after an ordinary installation, `finished
  // 1` when the service answers that a reboot is needed.
  void didFinishWithResult(const OSSystemExtensionRequest&, OSSystemExtensionRequestResult result) override {
    add("finished " + std::to_string(static_cast<long>(result)));
  }
  // The description is stored before the event is added, so a test that has heard `failed ...`
  // finds its text in failures(). The inner block lets go of the lock first, because add() takes
  // the same mutex, which cannot be locked twice by one thread.
  void didFailWithError(const OSSystemExtensionRequest&, const NSError& error) override {
    {
      std::lock_guard guard(lock_);
      failures_.push_back(error.localizedDescription);
    }
    add("failed " + std::to_string(error.code));
  }
  // The descriptions of the failures heard.
  std::string failures() const {
    std::lock_guard guard(lock_);
    std::string text;
    for (const auto& failure : failures_) text += failure + "\n";
    return text;
  }
  // One extension at version 1.0 becomes `properties 1 1.0`; an empty answer becomes `properties
  // 0`, as there is no first element to read a version from.
  void foundProperties(const OSSystemExtensionRequest&, const std::vector<OSSystemExtensionProperties>& p) override {
    add("properties " + std::to_string(p.size()) + (p.empty() ? "" : " " + p[0].bundleShortVersion));
  }
  // Hands out a copy, so a test can walk through it while the delivery queue goes on adding
  // events.
  std::vector<std::string> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  // Polls until the exact event is there or the wait gives up. It searches the whole history, so a
  // delegate shared by two requests could not tell their answers apart.
  bool heard(const std::string& event) const {
    return eventually([&] {
      const auto all = events();
      return std::find(all.begin(), all.end(), event) != all.end();
    });
  }
  // Read on the delivery queue without the lock, so it has to be set before the request is
  // submitted.
  bool replace = true;

 private:
  void add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
  }
  // Guards both lists, which the delivery queue writes while the test's thread reads them; mutable
  // so that the const readers can lock it.
  mutable std::mutex lock_;
  std::vector<std::string> events_;
  std::vector<std::string> failures_;
};

// Gives each test a runtime folder and a state folder of its own, one application carrying one
// extension at 1.0, and a running service with nothing installed yet.
class SystemExtensionServiceTest : public ::testing::Test {
 protected:
  // The runtime folder gets mode 0700 because the listener refuses one that others may enter. The
  // service listens before the backend is set, so that a request finds this service instead of
  // trying to start the service program.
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
    // The queue is serial, so this empty block runs after all blocks queued before it. Once it
    // returns, no earlier delivery is still using a delegate, and the delegates can be destroyed.
    dispatch_sync(queue, [] {});
    OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr);
  }
  // A delegate that lives as long as the test's requests.
  RecordingDelegate& newDelegate() { return delegates.emplace_back(); }
  // May be called again after stopService(): the new service gets the same state folder, which is
  // how tests play a restart. The service is started before its socket exists, so no conversation
  // reaches one that has not started.
  void startService() {
    service = systemextensions::SystemExtensionService::create(state, "complete", bundleQueue);
    service->start();
    std::string error;
    listener = systemextensions::ServiceListener::listen(systemextensions::serviceSocketPath(), service, &error);
    ASSERT_TRUE(listener) << error;
  }
  // The listener goes first, so no new connection arrives during the shut-down. A second call does
  // nothing, which TearDown relies on after a test that stopped the service itself.
  void stopService() {
    listener.reset();
    if (service) service->shutdown();
    service.reset();
  }

  // An application carrying an extension whose program just waits.
  void writeExtension(const std::string& app, const std::string& version, const std::string& identifier = kId,
                      const std::string& script = "#!/bin/sh\nexec sleep 600\n") {
    // Writing to the same application again changes its bundle in place; tests use this to present
    // a new version or other contents under the same identifier.
    const std::string bundle = "Contents/Library/SystemExtensions/" + identifier + ".systemextension";
    // The write takes a path relative to the temporary directory, so just the application's last
    // component is used: `<dir>/Other.app` becomes `Other.app/Contents/...`.
    dir.write(std::filesystem::path(app).filename().string() + "/" + bundle + "/Contents/Info.plist",
              velmo::test::infoPlist(identifier, version));
    // The scripts end in exec, which turns the shell into sleep under the same pid. One extension
    // is then one process, and the counts of child processes are exact.
    const std::string program =
        dir.write(std::filesystem::path(app).filename().string() + "/" + bundle + "/Contents/MacOS/" + identifier,
                  script);
    ::chmod(program.c_str(), 0755);
  }

  // The answers reach the delegate on `queue`, so callers wait for them with heard(). The request
  // is kept in `requests` so that TearDown can take its delegate away.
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
    // EXPECT does not leave the method, so the missing channel has to be caught here. The empty
    // list differs from a finished conversation, which ends with `ok` or an error.
    if (!channel) return {};
    channel->send(request);
    std::vector<std::string> lines;
    // Any number of `line` messages may come, and the first message of another kind ends the
    // answer. One installed extension gives its line and then `ok`. If the connection closes
    // early, the loop ends with no such last entry.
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
      // 15 is the length of `: running, pid `, so with the 18 characters of the identifier the
      // number starts at index 33; stoi stops at the first character that is no digit.
      if (at == 0) return std::stoi(line.substr(std::string(kId).size() + 15));
    }
    return 0;
  }
  // True from the moment the service has noticed the program's end until it starts it again. Tests
  // wait for this before they step the clock, since time that passes earlier does not count
  // towards the back-off.
  bool waitingToRestart() {
    for (const auto& line : control({"status"})) {
      if (line.rfind(std::string(kId) + ": waiting to restart", 0) == 0) return true;
    }
    return false;
  }
  // The text after the identifier is part of the match, so asking for `com.example.Camera` does
  // not find the line of `com.example.Camera.new`.
  pid_t runningPidOf(const std::string& identifier) {
    for (const auto& line : control({"status"})) {
      if (line.rfind(identifier + ": running, pid ", 0) == 0) return std::stoi(line.substr(identifier.size() + 15));
    }
    return 0;
  }
  // Activated and approved, and its program running.
  pid_t installAndRun(const std::string& identifier = kId) {
    // The checks here are EXPECTs because gtest's ASSERTs cannot be used in a function that
    // returns a value. A program that did not come up in time gives 0.
    RecordingDelegate& delegate = newDelegate();
    activate(delegate, identifier);
    EXPECT_TRUE(delegate.heard("approval")) << ::testing::PrintToString(delegate.events());
    EXPECT_EQ(control({"approve", identifier}), std::vector<std::string>{"ok"});
    EXPECT_TRUE(delegate.heard("finished 0")) << delegate.failures() << ::testing::PrintToString(delegate.events());
    EXPECT_TRUE(eventually([&] { return runningPidOf(identifier) > 0; }));
    return runningPidOf(identifier);
  }
  // The listing's line for a request waiting for approval: where its
  // bundle is and the start of its digest.
  std::string waitingLine(const std::string& app, const std::string& version, const std::string& identifier = kId) {
    // The listing shows the resolved path, so the expected line resolves it too; the temporary
    // directory may lie behind a link.
    const std::string bundle =
        std::filesystem::canonical(app + "/Contents/Library/SystemExtensions/" + identifier + ".systemextension")
            .string();
    std::string error;
    const auto digest = systemextensions::BundleContents::digest(bundle, &error);
    EXPECT_TRUE(digest) << error;
    // The listing shows the first 16 characters of the digest, and approving a request by name
    // takes the same 16. They are computed from the bundle as it is on disk now, so a later change
    // to it makes this line differ.
    return identifier + "\t" + version + "\t[activated waiting for user]\t" + bundle + "\t" +
           digest.value_or("").substr(0, 16);
  }
  // One extension gives two entries, its line and `ok`. Any other count gives an empty string, so
  // a comparison with a line also shows that nothing else is listed.
  std::string installedVersion() {
    const auto lines = control({"list"});
    return lines.size() == 2 ? lines[0] : "";
  }

  // Declared first because the members below build their paths from it, which also makes it the
  // last to be destroyed, after the service that keeps files in it.
  velmo::test::TemporaryDirectory dir;
  // The socket's path follows from this setting, so the service, the client backend and control()
  // all meet in this test's own folder.
  velmo::test::ScopedSetting runtime{"VELMO_PLATFORM_RUNTIME_DIR", dir / "run"};
  std::string state = dir / "state";
  std::string application;
  // Restart back-offs and the delay before a SIGKILL pass when a test moves this clock; the
  // processes themselves start and end in real time.
  dispatch::TestClock clock;
  // Serial, so events are recorded in the order they were delivered and one empty block is enough
  // to drain it.
  dispatch_queue_t queue = dispatch_queue_create("test.delegate", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t bundleQueue;  // the service's own when not set
  std::shared_ptr<systemextensions::SystemExtensionService> service;
  std::unique_ptr<systemextensions::ServiceListener> listener;
  // A deque, because adding at its end leaves references to the earlier delegates valid, and tests
  // hold several at once.
  std::deque<RecordingDelegate> delegates;
  std::vector<std::shared_ptr<OSSystemExtensionRequest>> requests;
};

TEST_F(SystemExtensionServiceTest, InstallsOnlyOnceTheUserApprovesThenRunsTheProgram) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  EXPECT_EQ(control({"list"}), (std::vector<std::string>{waitingLine(application, "1.0"), "ok"}));
  // A day on the test clock takes no real time, yet a time-out on the waiting request within that
  // day would fire and add a second event.
  ASSERT_TRUE(clock.step(24h));
  EXPECT_EQ(delegate.events(), std::vector<std::string>{"approval"}) << "approval never times out";
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));

  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(delegate.heard("finished 0"));
  EXPECT_TRUE(
      std::filesystem::exists(state + "/installed/" + kId + "/" + kId + ".systemextension/Contents/Info.plist"));
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.0\t[activated enabled]");
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  // Signal 0 sends nothing; it just tells whether the process exists.
  EXPECT_EQ(::kill(runningPid(), 0), 0);
  // The installation used the approval up, so a second one finds nothing waiting.
  EXPECT_EQ(control({"approve", kId}),
            std::vector<std::string>{"error: nothing waits for approval under " + std::string(kId)});
}

TEST_F(SystemExtensionServiceTest, ASecondActivationAsksThenReplacesTheRunningProgram) {
  RecordingDelegate& first = newDelegate();
  activate(first);
  ASSERT_TRUE(first.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(first.heard("finished 0"));
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  const pid_t old = runningPid();

  // The same bundle, unchanged: what the user approved already.
  RecordingDelegate& same = newDelegate();
  activate(same);
  ASSERT_TRUE(same.heard("finished 0"));
  // The application is asked about a replacement even when the contents are the same, but the user
  // is not: there is no `approval` between the two events.
  EXPECT_EQ(same.events(), (std::vector<std::string>{"replace 1.0 with 1.0", "finished 0"}));
  // Identical contents still replace the running program, so the pid has to change.
  ASSERT_TRUE(eventually([&] { return runningPid() > 0 && runningPid() != old; }));
  const pid_t again = runningPid();

  // Other contents: approved anew, and the program runs on meanwhile.
  writeExtension(application, "1.1");
  RecordingDelegate& second = newDelegate();
  activate(second);
  ASSERT_TRUE(second.heard("approval"));
  EXPECT_EQ(runningPid(), again);
  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(second.heard("finished 0"));
  EXPECT_EQ(second.events(), (std::vector<std::string>{"replace 1.0 with 1.1", "approval", "finished 0"}));
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.1\t[activated enabled]");
  ASSERT_TRUE(eventually([&] { return runningPid() > 0 && runningPid() != again; }));
  // kill() still finds a zombie, so it fails here once both programs have ended and been reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(old, 0) != 0 && ::kill(again, 0) != 0; }))
      << "the replaced programs ended";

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

  // The bundle is unchanged, and had it still been installed this activation would have passed
  // without asking. That it asks shows that the recorded approval went with the copy.
  RecordingDelegate& again = newDelegate();
  activate(again);
  EXPECT_TRUE(again.heard("approval")) << "asked again after an uninstall";
}

// While a replaced program takes its time to stop, what comes next for the
// same extension waits for the replacement to finish.
class ReplacementUnderWayTest : public SystemExtensionServiceTest {
 protected:
  // Brings each test to one fixed point: 1.0 has been told to stop but ignores it, 1.1 is
  // approved, and its request has not finished. The replacement goes on once a test steps the
  // clock by the five seconds to the SIGKILL.
  void SetUp() override {
    SystemExtensionServiceTest::SetUp();
    // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM just as the shell
    // did and has to be killed.
    writeExtension(application, "1.0", kId, "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n");
    RecordingDelegate& first = newDelegate();
    activate(first);
    ASSERT_TRUE(first.heard("approval"));
    control({"approve", kId});
    ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
    writeExtension(application, "1.1");
    activate(replacing);
    ASSERT_TRUE(replacing.heard("replace 1.0 with 1.1"));
    ASSERT_TRUE(replacing.heard("approval"));
    control({"approve", kId});
    // The old program is being stopped (it ignores the SIGTERM) once the
    // status no longer shows it.
    ASSERT_TRUE(eventually([&] { return control({"status"}).size() == 2; }));
  }
  // Bound while the fixture is built; the base class's deque exists by then, so SetUp can already
  // use the delegate.
  RecordingDelegate& replacing = newDelegate();
};

TEST_F(ReplacementUnderWayTest, AnUninstallTakesEffectAfterIt) {
  EXPECT_EQ(control({"uninstall", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(clock.step(5s));  // the old program's SIGKILL
  // The replacement is reported as finished even though an uninstall is waiting behind it; the two
  // are not merged.
  ASSERT_TRUE(replacing.heard("finished 0"));
  // Removed once the successor, started meanwhile, has stopped; no longer
  // listed from the moment the uninstall was answered.
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(state + "/installed/" + kId); }));
  EXPECT_EQ(childProcesses(), 0u);
}

TEST_F(ReplacementUnderWayTest, ALaterReplacementFollowsItAndRunsAlone) {
  const std::string later = dir / "Later.app";
  writeExtension(later, "1.2");
  OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(later));
  RecordingDelegate& laterDelegate = newDelegate();
  activate(laterDelegate);
  // The question names 1.0 and not 1.1, because 1.1 has not taken the old copy's place yet.
  ASSERT_TRUE(laterDelegate.heard("replace 1.0 with 1.2"));
  ASSERT_TRUE(laterDelegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(clock.step(5s));  // the old program's SIGKILL
  // Both replacements finish after a single step of the clock: just the 1.0 program ignores
  // SIGTERM, while a program of 1.1 ends when it is told to.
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
  // Stepping 4999 ms and then 1 ms pins the delay to exactly 5000 ms. Before that the copy has to
  // be still there, although the uninstall has been answered with `ok`.
  ASSERT_TRUE(clock.step(4999ms));
  EXPECT_TRUE(std::filesystem::exists(state + "/installed/" + kId)) << "removed only once the program has ended";
  ASSERT_TRUE(clock.step(1ms));  // the SIGKILL is sent
  // The program's end and its reaping come from the real process.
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
  ASSERT_TRUE(second.heard("approval"));
  control({"approve", kId});
  // The old program is being stopped (it ignores the SIGTERM) once the
  // status no longer shows it.
  ASSERT_TRUE(eventually([&] {
    const auto status = control({"status"});
    // Two entries are the service's own line and `ok`; a running extension would add a third.
    return status.size() == 2;
  }));
  // What runs when the shut-down returns: nothing.
  auto stopped = std::async(std::launch::async, [&] {
    // The shut-down blocks until the old program has ended, and that takes a move of the clock, so
    // it runs on another thread while this one moves it.
    stopService();
    // Looked at as soon as the shut-down returns and on the same thread, so a program that is
    // still ending cannot vanish before it is counted.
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
  // The wait doubles from the first crash to the second. Each round stops 1 ms short, at 999 and
  // then 1999 ms, where the program must still be waiting, and then takes the last millisecond.
  for (const auto backOff : {1000ms, 2000ms}) {
    const pid_t crashed = runningPid();
    ::kill(crashed, SIGKILL);
    ASSERT_TRUE(eventually([&] { return waitingToRestart(); }));
    ASSERT_TRUE(clock.step(backOff - 1ms));
    EXPECT_TRUE(waitingToRestart()) << "too early after " << backOff.count() << " ms";
    ASSERT_TRUE(clock.step(1ms));
    // Not polled: the program must be running again by the time step() has returned.
    ASSERT_TRUE(runningPid() > 0 && runningPid() != crashed);
  }
  const auto status = control({"status"});
  // Entry 0 is the service's own line, so the extension's is entry 1.
  EXPECT_NE(status[1].find("restarts 2, last was killed by signal"), std::string::npos) << status[1];
}

TEST_F(SystemExtensionServiceTest, AProgramGetsOnlyItsStandardDescriptors) {
  // A descriptor of the service's process that is left open across exec,
  // as one inherited from whoever started the service.
  int inherited[2];
  // pipe() does not set close-on-exec, so both ends would pass to a started program unless whoever
  // starts it closes them first.
  ASSERT_EQ(::pipe(inherited), 0);
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  const std::string folder = "/proc/" + std::to_string(runningPid()) + "/fd";
  // Lists the open descriptors by number. If the folder cannot be read the set stays incomplete,
  // and the polling below looks again.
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
  EXPECT_TRUE(eventually([&] { return descriptors() == standard; })) << ::testing::PrintToString(descriptors());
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
  // Not polled: no program runs while a restart is pending, so there is nothing to wait for and
  // the copy is gone by the time the uninstall is answered.
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));
  ASSERT_TRUE(clock.step(1s));
  // The voided restart would have run by now.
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
  // Checked without polling, since stopService() must not return while a program of the service is
  // left.
  EXPECT_EQ(::kill(before, 0), -1) << "the service stops its programs";
  // No request is made this time: the new service starts the program from the installed copy and
  // the approval kept in the state folder.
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
  // The newer request carries the same contents as the one it displaced, so the identifier alone
  // is enough to approve it; with other contents the digest has to be named.
  control({"approve", kId});
  EXPECT_TRUE(second.heard("finished 0"));
  // The displaced request heard its approval question and its failure, and nothing of the approval
  // that went to its successor.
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

  // The number after `fail:` is the error code that the delegate hears.
  EXPECT_EQ(control({"outcome", "fail:9"}), std::vector<std::string>{"ok"});
  RecordingDelegate& failing = newDelegate();
  activate(failing);
  EXPECT_TRUE(failing.heard("failed 9"));
  // An outcome the service does not know is refused; rfind with position 0 compares just the start
  // of the text.
  EXPECT_EQ(control({"outcome", "sometimes"}).back().rfind("error: ", 0), 0u);
}

TEST_F(SystemExtensionServiceTest, WithoutAServiceTheRequestFails) {
  stopService();
  // With no service listening, a request tries to start the service program. A path that does not
  // exist makes that fail, so the request has to end with an error instead of waiting for a
  // service.
  velmo::test::ScopedSetting noProgram("VELMO_PLATFORM_SYSTEM_EXTENSION_SERVICE", dir / "no-such-program");
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  EXPECT_TRUE(delegate.heard("failed " + std::to_string(OSSystemExtensionErrorUnknown)));
}

}  // namespace

namespace trust {

using Fixture = SystemExtensionServiceTest;

// What a second activation of an installed extension must do, by where it
// comes from and what it holds.
struct ReplacementCase {
  const char* name;
  const char* application;  // the application that asks
  const char* version;      // of the extension it carries
  // Whether the user has to approve; the application's own delegate is asked about the replacement
  // in every case.
  bool asksAgain;
};

class ApprovalBinding : public Fixture, public ::testing::WithParamInterface<ReplacementCase> {};

TEST_P(ApprovalBinding, AReplacementFromAnotherPlaceOrWithOtherContentsIsApprovedAgain) {
  const ReplacementCase& c = GetParam();
  const pid_t first = installAndRun();
  const std::string app = dir / c.application;
  // Host.app already holds 1.0 from SetUp, so the unchanged case leaves the bundle as it is.
  // Copy.app at 1.0 is written, which gives the same contents at another place.
  if (app != application || std::string(c.version) != "1.0") writeExtension(app, c.version);
  OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(app));
  RecordingDelegate& again = newDelegate();
  activate(again);
  ASSERT_TRUE(again.heard("replace 1.0 with " + std::string(c.version)));
  if (c.asksAgain) {
    // The application answered its own replacement question; that is no approval.
    ASSERT_TRUE(again.heard("approval"));
    // While the request waits, the installed copy and the waiting one are both listed, the
    // installed one first.
    EXPECT_EQ(control({"list"}), (std::vector<std::string>{std::string(kId) + "\t1.0\t[activated enabled]",
                                                           waitingLine(app, c.version), "ok"}));
    EXPECT_EQ(runningPid(), first) << "the approved program serves on meanwhile";
    EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  }
  ASSERT_TRUE(again.heard("finished 0")) << again.failures();
  const auto events = again.events();
  // `finished 0` is the request's last event, so an approval asked for without need would be in
  // the list by now.
  EXPECT_EQ(std::count(events.begin(), events.end(), "approval"), c.asksAgain ? 1 : 0);
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t" + c.version + "\t[activated enabled]");
}

// The four cases combine same or other place with same or other contents. Just the first, where
// both are the same, passes without the user; a change of either one asks again.
INSTANTIATE_TEST_SUITE_P(Replacements, ApprovalBinding,
                         ::testing::Values(ReplacementCase{"SameBundleSameContents", "Host.app", "1.0", false},
                                           ReplacementCase{"SameBundleOtherContents", "Host.app", "1.1", true},
                                           ReplacementCase{"OtherPlaceSameContents", "Copy.app", "1.0", true},
                                           ReplacementCase{"OtherPlaceOtherContents", "Other.app", "2.0", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, AnApprovalOfOtherContentsDoesNotCoverAChangeMadeBeforeTheCopy) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  // Changed after it was asked for, before the user approved what it was then.
  writeExtension(application, "6.6", kId, "#!/bin/sh\nexec sleep 666\n");
  // `ok` says that the approval was taken, not that the installation worked. The contents are
  // compared with what was asked for afterwards, and it is the request that fails.
  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(delegate.heard("failed " + std::to_string(OSSystemExtensionErrorUnknown)));
  EXPECT_NE(delegate.failures().find("changed after it was asked for"), std::string::npos) << delegate.failures();
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
}

// A bundle whose program, or a link in it, leads elsewhere.
struct ProgramCase {
  const char* name;
  std::function<void(const std::string& bundle)> shape;  // given the bundle's folder
  const char* reason;                                    // part of the failure's description
};

class ProgramPlace : public Fixture, public ::testing::WithParamInterface<ProgramCase> {};

// Puts any text into CFBundleExecutable, the entry that names the program, so a case can point it
// out of Contents/MacOS.
std::string plistWithExecutable(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" +
         std::string(kId) +
         "</string><key>CFBundleShortVersionString</key><string>1.0</string>"
         "<key>CFBundleExecutable</key><string>" +
         executable + "</string></dict></plist>";
}

// Takes a full path and makes the missing folders, so it can write into the state folder as well.
// An existing file is overwritten and keeps its mode unless `executable` is set.
void writeFile(const std::string& path, const std::string& text, bool executable) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

TEST_P(ProgramPlace, OnlyARegularFileInsideContentsMacOSRuns) {
  const std::string bundle = application + "/Contents/Library/SystemExtensions/" + kId + ".systemextension";
  // The bundle is built afresh and would be accepted as it stands, so what the case's shape
  // changes is the one reason to refuse it.
  std::filesystem::remove_all(bundle);
  writeFile(bundle + "/Contents/Info.plist", velmo::test::infoPlist(kId), false);
  writeFile(bundle + "/Contents/MacOS/" + kId, "#!/bin/sh\nexec sleep 600\n", true);
  GetParam().shape(bundle);
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("failed " + std::to_string(OSSystemExtensionErrorValidationFailed)))
      << ::testing::PrintToString(delegate.events());
  EXPECT_NE(delegate.failures().find(GetParam().reason), std::string::npos) << delegate.failures();
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
  EXPECT_EQ(childProcesses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramPlace,
    ::testing::Values(ProgramCase{"ClimbsOutOfTheBundle",
                                  [](const std::string& b) {
                                    writeFile(b + "/Contents/Info.plist",
                                              plistWithExecutable("../../../../../../bin/sh"), false);
                                  },
                                  "is no file name in Contents/MacOS"},
                      ProgramCase{"AbsolutePath",
                                  [](const std::string& b) {
                                    writeFile(b + "/Contents/Info.plist", plistWithExecutable("/bin/sh"), false);
                                  },
                                  "is no file name in Contents/MacOS"},
                      ProgramCase{"LinkToAProgramElsewhere",
                                  [](const std::string& b) {
                                    // The program has to go first, since create_symlink fails
                                    // where a file of that name exists.
                                    std::filesystem::remove(b + "/Contents/MacOS/" + kId);
                                    std::filesystem::create_symlink("/bin/sleep", b + "/Contents/MacOS/" + kId);
                                  },
                                  "leads outside the bundle"},
                      ProgramCase{"RelativeLinkOutOfTheBundle",
                                  [](const std::string& b) {
                                    std::filesystem::remove(b + "/Contents/MacOS/" + kId);
                                    std::filesystem::create_symlink("../../../../../../../../bin/sleep",
                                                                    b + "/Contents/MacOS/" + kId);
                                  },
                                  "leads outside the bundle"},
                      ProgramCase{"ALinkElsewhereInTheBundleLeadsOut",
                                  [](const std::string& b) {
                                    // The program is in order here. A link in another folder that
                                    // leads out, to /etc, is enough to refuse the whole bundle.
                                    std::filesystem::create_directories(b + "/Contents/Resources");
                                    std::filesystem::create_symlink("/etc", b + "/Contents/Resources/settings");
                                  },
                                  "leads outside the bundle"},
                      ProgramCase{"AFolderInsteadOfAProgram",
                                  [](const std::string& b) {
                                    std::filesystem::remove(b + "/Contents/MacOS/" + kId);
                                    // A folder normally has its execute bits set, so a look at the
                                    // permissions alone would take it for a program.
                                    std::filesystem::create_directories(b + "/Contents/MacOS/" + kId);
                                  },
                                  "is no regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, ALinkToTheProgramInsideContentsMacOSIsFollowed) {
  const std::string bundle = application + "/Contents/Library/SystemExtensions/" + kId + ".systemextension";
  writeFile(bundle + "/Contents/MacOS/real", "#!/bin/sh\nexec sleep 600\n", true);
  std::filesystem::remove(bundle + "/Contents/MacOS/" + kId);
  // A relative link is resolved from the folder it lies in, so `real` means Contents/MacOS/real
  // and stays inside the bundle.
  std::filesystem::create_symlink("real", bundle + "/Contents/MacOS/" + kId);
  EXPECT_GT(installAndRun(), 0);
}

TEST_F(Fixture, AnInstalledCopyChangedToLeadOutsideIsNotStarted) {
  installAndRun();
  stopService();
  // The service runs this installed copy, not the application's bundle, so the rule on links has
  // to hold at each start and not just at installation.
  const std::string program = state + "/installed/" + kId + "/" + kId + ".systemextension/Contents/MacOS/" + kId;
  std::filesystem::remove(program);
  std::filesystem::create_symlink("/bin/sleep", program);
  startService();
  const auto status = control({"status"});
  EXPECT_EQ(status.size(), 2u) << ::testing::PrintToString(status);
  EXPECT_EQ(childProcesses(), 0u);
}

TEST_F(Fixture, APeerOfAnotherUserIsNotServed) {
  if (!velmo::test::foreignPeerAvailable()) GTEST_SKIP() << "taking another uid needs root";
  // The other user's connection is closed with no answer at all, not even an error.
  EXPECT_EQ(velmo::test::askAsForeignPeer(systemextensions::serviceSocketPath(), SOCK_STREAM, "list\n"),
            velmo::test::ForeignPeerOutcome::closedUnanswered);
  // This user's own peers are served as before.
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
}

// A runtime folder that exists but that others may enter, or that another
// user owns: neither service makes its socket there.
struct FolderCase {
  const char* name;
  mode_t mode;
  bool foreignOwner;
};

// Does not use the service fixture, whose SetUp makes a private runtime folder and a listening
// service before the test begins.
class RuntimeFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(RuntimeFolder, ThatIsNotPrivateIsRefusedWithTheReason) {
  const FolderCase& c = GetParam();
  if (c.foreignOwner && !velmo::test::foreignPeerAvailable()) GTEST_SKIP() << "giving a folder away needs root";
  velmo::test::TemporaryDirectory dir;
  const std::string run = dir / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  // The umask can take bits away from mkdir's mode, so the exact mode is set afterwards.
  ASSERT_EQ(::chmod(run.c_str(), c.mode), 0);
  if (c.foreignOwner) {
    ASSERT_EQ(::chown(run.c_str(), velmo::test::kForeignUid, velmo::test::kForeignUid), 0);
  }
  velmo::test::ScopedSetting runtime{"VELMO_PLATFORM_RUNTIME_DIR", run};
  // The service is created but not started, as just the listener's refusal is tested here.
  auto service = systemextensions::SystemExtensionService::create(dir / "state");
  std::string error;
  auto listener = systemextensions::ServiceListener::listen(systemextensions::serviceSocketPath(), service, &error);
  EXPECT_FALSE(listener);
  EXPECT_NE(error.find("runtime folder " + run + " is not private to this user"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(run + "/systemextensions.socket"));
  service->shutdown();
}

// Mode 0711 lets others pass through without listing or writing, and that alone is refused. 01777
// is the usual mode of /tmp, whose sticky bit protects files but keeps nobody out. The last folder
// has the right mode and fails by its owner alone.
INSTANTIATE_TEST_SUITE_P(Folders, RuntimeFolder,
                         ::testing::Values(FolderCase{"OthersMayEnter", 0711, false},
                                           FolderCase{"GroupMayWrite", 0770, false},
                                           FolderCase{"EveryoneMayWrite", 01777, false},
                                           FolderCase{"AnotherUsersFolder", 0700, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What an earlier service left of a swap of old and new copies, as a crash
// at each step would leave it.
struct SwapCase {
  const char* name;
  bool installedOld;  // installed/ holds the old copy (1.0)
  bool installedNew;  // installed/ holds the new copy (2.0)
  bool retiredOld;    // retired/ holds the old copy
  bool stagedNew;     // staging/ holds the new copy
  const char* runs;   // the version that runs once the service has started
};

class HalfDoneSwap : public Fixture, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(HalfDoneSwap, AStartingServiceFinishesOrUndoesIt) {
  const SwapCase& c = GetParam();
  stopService();
  // Clears what SetUp's service wrote while no service runs, so the state holds exactly the copies
  // that the case puts there.
  std::filesystem::remove_all(state);
  auto put = [&](const std::string& folder, const std::string& version) {
    const std::string bundle = folder + "/" + kId + ".systemextension";
    writeFile(bundle + "/Contents/Info.plist", velmo::test::infoPlist(kId, version), false);
    writeFile(bundle + "/Contents/MacOS/" + kId, "#!/bin/sh\nexec sleep 600\n", true);
  };
  if (c.installedOld) put(state + "/installed/" + kId, "1.0");
  if (c.installedNew) put(state + "/installed/" + kId, "2.0");
  if (c.retiredOld) put(state + "/retired/" + kId, "1.0");
  if (c.stagedNew) put(state + "/staging/" + kId, "2.0");
  // What the user approved: the copy that is to run.
  put(dir / "approved-copy", c.runs);
  std::string error;
  const auto digest =
      systemextensions::BundleContents::digest(dir / ("approved-copy/" + std::string(kId) + ".systemextension"),
                                               &error);
  ASSERT_TRUE(digest) << error;
  // The record holds the identifier, the place it came from and the digest. The digest is taken
  // from a copy outside the state folder, which works because it depends on the contents and not
  // on where they lie; an installed copy that does not match would not be started.
  std::ofstream(state + "/approved") << systemextensions::encodeMessage({kId, "/Host.app", *digest});
  startService();
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t" + c.runs + "\t[activated enabled]");
  EXPECT_TRUE(eventually([&] { return runningPid() > 0; }));
  EXPECT_FALSE(std::filesystem::exists(state + "/retired/" + kId));
  EXPECT_FALSE(std::filesystem::exists(state + "/staging/" + kId));
}

// In the first case 1.0 is still in place and the staged 2.0 is dropped. In the second installed/
// is empty, so 1.0 comes back from retired/ and 2.0 is dropped again. In the third 2.0 is already
// in, and just the retired 1.0 has to go.
INSTANTIATE_TEST_SUITE_P(Swaps, HalfDoneSwap,
                         ::testing::Values(SwapCase{"CopyStagedNotSwapped", true, false, false, true, "1.0"},
                                           SwapCase{"OldRenamedAsideNewNotIn", false, false, true, true, "1.0"},
                                           SwapCase{"NewInOldNotRemoved", false, true, true, false, "2.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, AnIdentifierThatLooksLikeAStagingNameInstallsListsAndRuns) {
  // Copies under way are told apart by their folder (staging/, retired/), so words such as `new`
  // or `retired` within an identifier must make no difference.
  for (const std::string identifier : {"com.newsroom.cam", "com.example.Camera.new", "com.old.retired"}) {
    SCOPED_TRACE(identifier);
    writeExtension(application, "1.0", identifier);
    EXPECT_GT(installAndRun(identifier), 0);
    const auto list = control({"list"});
    EXPECT_NE(std::find(list.begin(), list.end(), identifier + "\t1.0\t[activated enabled]"), list.end())
        << ::testing::PrintToString(list);
  }
  stopService();
  startService();
  // Asked again after a restart because a starting service clears away half-done swaps, and that
  // must not catch these identifiers.
  for (const std::string identifier : {"com.newsroom.cam", "com.example.Camera.new", "com.old.retired"}) {
    EXPECT_TRUE(eventually([&] { return runningPidOf(identifier) > 0; })) << identifier << " runs again";
  }
}

// What a service that starts finds recorded of its predecessor's programs:
// it ends only what it started itself (what carries the recorded mark).
struct LeftoverCase {
  const char* name;
  bool marked;        // the process carries the record's mark
  int startOffset;    // the recorded start time, against the process's
  bool secondMember;  // the pid leads a job of two in this session
  bool ended;         // so it (and its job) is ended
};

class Leftovers : public Fixture, public ::testing::WithParamInterface<LeftoverCase> {};

// A sleep, leading a process group of its own or joining `group`, with
// the program mark `mark` in its environment when one is given.
pid_t sleeper(const std::string& mark, pid_t group) {
  // Made before the fork: this process has threads, so the child may only
  // make async-signal-safe calls.
  std::string entry = std::string(systemextensions::ProgramRecords::kMarkName) + "=" + mark;
  char* marked[] = {entry.data(), nullptr};
  char* unmarked[] = {nullptr};
  // Without a mark the child gets an empty environment, not this process's, so it cannot carry a
  // mark by inheritance.
  char* const* environment = mark.empty() ? unmarked : marked;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, group);
    ::execle("/bin/sleep", "sleep", "600", nullptr, environment);
    ::_exit(127);
  }
  // Here too, as a shell does: whichever of the two runs first, the group
  // exists before a member joins it.
  if (pid > 0) ::setpgid(pid, group == 0 ? pid : group);
  return pid;
}

// Ends the test's stand-in processes, its children not reaped yet, whatever
// way the test ends: they hold its output open.
struct Reap {
  ~Reap() {
    for (const pid_t pid : pids) {
      // The test for a positive pid matters: kill() with 0 signals this process's whole group, and
      // with -1 every process it may signal. Entries are 0 once reaped or when the case has no
      // second member.
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  }
  std::vector<pid_t> pids;
};

TEST_P(Leftovers, AStartingServiceEndsOnlyTheProgramsItStartedItself) {
  const LeftoverCase& c = GetParam();
  // Leaves an approved and installed extension behind, so the service started below has a program
  // to run.
  installAndRun();
  stopService();
  const std::string mark = systemextensions::ProgramRecords::newMark();
  // Declared before the first child is made, so a failed ASSERT below still ends the children.
  Reap reap;
  const pid_t left = sleeper(c.marked ? mark : "", 0);
  reap.pids.push_back(left);
  ASSERT_GT(left, 0);
  // Once they run sleep: before its exec a child's environment is still this process's.
  auto sleeping = [](pid_t pid) {
    std::error_code ignored;
    // If the link cannot be read the path is empty and does not match, so the caller goes on
    // polling.
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored).filename() == "sleep";
  };
  ASSERT_TRUE(eventually([&] { return sleeping(left); }));
  const pid_t member = c.secondMember ? sleeper(c.marked ? mark : "", left) : 0;
  reap.pids.push_back(member);
  if (c.secondMember) {
    ASSERT_TRUE(eventually([&] { return ::getpgid(member) == left && sleeping(member); }));
  }
  const auto start = *systemextensions::ProgramRecords::startTime(left);
  // The record's fields are pid, start time, session and mark. The sleepers stay in this process's
  // session, so the recorded session is right in every case, and the start time or the mark
  // decides.
  std::filesystem::create_directories(state + "/programs");
  // A start time that differs: the pid has been given to another process
  // since. The same start time without the mark: a record someone wrote
  // by hand of another process of this user.
  std::ofstream(state + "/programs/" + kId + ".pid")
      << left << " " << (start + c.startOffset) << " " << ::getsid(0) << " " << mark << "\n";
  startService();
  // Whatever was ended, it was before the new program started.
  EXPECT_TRUE(eventually([&] { return runningPid() > 0; }));
  for (const pid_t pid : {left, member}) {
    if (pid == 0) continue;
    int status = 0;
    // With WNOHANG the call gives the pid if the child has ended and 0 while it still runs, so one
    // call tells them apart without waiting.
    const bool gone = ::waitpid(pid, &status, WNOHANG) == pid;
    EXPECT_EQ(gone, c.ended) << (pid == left ? "the recorded pid" : "the second member of its job");
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    std::replace(reap.pids.begin(), reap.pids.end(), pid, 0);  // reaped: its number may be another's now
  }
}

// The offset shifts the recorded start: a process started at 5000 is recorded as 5001 with offset
// 1. In the forged record pid and start time both match and just the mark is missing. In the last
// case neither the leader nor the second member of the job may be touched.
INSTANTIATE_TEST_SUITE_P(Records, Leftovers,
                         ::testing::Values(LeftoverCase{"StillTheRecordedProgram", true, 0, false, true},
                                           LeftoverCase{"StillTheRecordedProgramAndItsJob", true, 0, true, true},
                                           LeftoverCase{"PidReusedSince", false, 1, false, false},
                                           LeftoverCase{"ForgedRecordOfAnotherProcess", false, 0, false, false},
                                           LeftoverCase{"StaleRecordOfAReusedJobLeader", false, -1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The long work on a bundle (finding, hashing, copying) waits behind a
// piece of work the test holds: meanwhile the service answers and keeps
// its programs running.
TEST_F(Fixture, WhileABundleIsCheckedTheServiceAnswersAndSupervises) {
  // The queue is handed over when the service is created, so the service that SetUp started has to
  // make way for a new one.
  stopService();
  bundleQueue = dispatch_queue_create("test.bundles", DISPATCH_QUEUE_SERIAL);
  startService();
  const pid_t first = installAndRun();
  // If an ASSERT ends the test early, destroying the promise also wakes the waiting block, so the
  // queue does not stay blocked during TearDown.
  std::promise<void> release;
  // The queue is serial, so the bundle work queued after this block cannot begin until the promise
  // is kept. The shared future can be copied along with the block.
  dispatch_async(bundleQueue, [held = release.get_future().share()] { held.wait(); });
  writeExtension(application, "1.0", "com.example.Second");
  RecordingDelegate& second = newDelegate();
  activate(second, "com.example.Second");
  // The three entries are the service, the first extension and `ok`. That an answer comes at all
  // shows that the service does not wait for the blocked queue.
  ASSERT_EQ(control({"status"}).size(), 3u);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return waitingToRestart(); }));
  ASSERT_TRUE(clock.step(1s));
  EXPECT_TRUE(runningPid() > 0 && runningPid() != first) << "supervised meanwhile";
  EXPECT_EQ(control({"list"}), (std::vector<std::string>{std::string(kId) + "\t1.0\t[activated enabled]", "ok"}));
  EXPECT_TRUE(second.events().empty());
  release.set_value();
  EXPECT_TRUE(second.heard("approval"));
}

// Bundles past what one may hold are refused at once, with the limit.
struct OversizeCase {
  const char* name;
  std::function<void(const std::string& bundle)> grow;
  const char* reason;
};

class Oversize : public Fixture, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(Oversize, ABundleOverTheLimitsIsRefusedWithTheLimit) {
  const std::string bundle = application + "/Contents/Library/SystemExtensions/" + kId + ".systemextension";
  GetParam().grow(bundle);
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("failed " + std::to_string(OSSystemExtensionErrorValidationFailed)))
      << ::testing::PrintToString(delegate.events());
  EXPECT_NE(delegate.failures().find(GetParam().reason), std::string::npos) << delegate.failures();
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
}

INSTANTIATE_TEST_SUITE_P(
    Limits, Oversize,
    ::testing::Values(OversizeCase{"ASparseFileOf64GiB",
                                   [](const std::string& b) {
                                     const std::string path = b + "/Contents/Resources/sparse";
                                     std::filesystem::create_directories(b + "/Contents/Resources");
                                     const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
                                     ASSERT_GE(fd, 0);
                                     // Sets the length without writing any data, so the file takes
                                     // hardly any disk space. 64 << 30 is 68,719,476,736 bytes, 32
                                     // times the limit of 2 GiB, which therefore has to go by the
                                     // length and not by the blocks in use.
                                     ASSERT_EQ(::ftruncate(fd, 64ll << 30), 0);
                                     ::close(fd);
                                   },
                                   "holds more than 2.0 GiB, the most an extension bundle may hold"},
                      OversizeCase{"TenThousandAndOneFiles",
                                   [](const std::string& b) {
                                     std::filesystem::create_directories(b + "/Contents/Resources");
                                     // These 10001 files alone pass the limit of 10000. They are
                                     // empty, so their number and not their size is the reason for
                                     // the refusal.
                                     for (int i = 0; i < 10001; ++i) {
                                       const int fd = ::open((b + "/Contents/Resources/" + std::to_string(i)).c_str(),
                                                             O_WRONLY | O_CREAT, 0644);
                                       ASSERT_GE(fd, 0);
                                       ::close(fd);
                                     }
                                   },
                                   "holds more than 10000 files and folders, the most an extension bundle may hold"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text a bundle brings that would forge lines on a terminal: refused, and
// what an earlier service let in is listed escaped.
struct ForgeryCase {
  const char* name;
  const char* identifier;
  const char* version;
  // The error code expected: a bad identifier and a bad version are reported with different ones.
  long code;
  const char* reason;
};

class Forgery : public Fixture, public ::testing::WithParamInterface<ForgeryCase> {};

TEST_P(Forgery, IsRefusedWithItsTextEscaped) {
  const ForgeryCase& c = GetParam();
  // The identifier also becomes part of file names. Linux allows control characters there, and no
  // case holds a slash.
  writeExtension(application, c.version, c.identifier);
  RecordingDelegate& delegate = newDelegate();
  activate(delegate, c.identifier);
  ASSERT_TRUE(delegate.heard("failed " + std::to_string(c.code))) << ::testing::PrintToString(delegate.events());
  EXPECT_NE(delegate.failures().find(c.reason), std::string::npos) << delegate.failures();
  // No raw escape or carriage return may get through. Newline is not in the set because failures()
  // itself ends each description with one.
  EXPECT_EQ(delegate.failures().find_first_of("\x1b\r"), std::string::npos) << delegate.failures();
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
}

// Each control character becomes a backslash, x and two hex digits: carriage return \x0d, tab
// \x09, newline \x0a. Printed raw, the last case's version would break the listing and add a line
// for `com.example.Other`.
INSTANTIATE_TEST_SUITE_P(
    Text, Forgery,
    ::testing::Values(ForgeryCase{"IdentifierWithAnEscapeAndACarriageReturn", "com.example.\x1b[2K\rCamera", "1.0",
                                  OSSystemExtensionErrorExtensionMissingIdentifier,
                                  "\"com.example.\\x1b[2K\\x0dCamera\" is no bundle identifier"},
                      ForgeryCase{"IdentifierWithABlank", "com.example Camera", "1.0",
                                  OSSystemExtensionErrorExtensionMissingIdentifier, "is no bundle identifier"},
                      ForgeryCase{"VersionWithATabAndANewline", kId, "1.0\tx\ncom.example.Other\t9.9",
                                  OSSystemExtensionErrorValidationFailed,
                                  "the version \"1.0\\x09x\\x0acom.example.Other\\x099.9\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, AVersionAnEarlierServiceLetInIsListedEscaped) {
  installAndRun();
  stopService();
  const std::string plist = state + "/installed/" + kId + "/" + kId + ".systemextension/Contents/Info.plist";
  std::ofstream(plist) << velmo::test::infoPlist(kId, "1.0\x1b[2K\rcom.example.Fake\t6.6");
  startService();
  const auto listed = control({"list"});
  ASSERT_EQ(listed.size(), 2u) << ::testing::PrintToString(listed);
  // The carriage return written above is listed as \x0a, because XML has a lone carriage return
  // read as a newline.
  EXPECT_EQ(listed[0], std::string(kId) + "\t1.0\\x1b[2K\\x0acom.example.Fake\\x096.6\t[activated enabled]");
  // This call keeps the tab. The backslash is doubled, so text that looks like an escape cannot be
  // mistaken for one. The bytes c2 9b are the UTF-8 form of the control character U+009B, which
  // some terminals take as the start of a control sequence, so they are escaped too.
  EXPECT_EQ(systemextensions::printable("a\tb\nc\\d\xc2\x9b", true), "a\tb\\x0ac\\\\d\\xc2\\x9b");
}

// What the user approves is the request they saw: one that a request from
// elsewhere superseded (same identifier and version, other contents) must
// be named by its digest.
TEST_F(Fixture, ASupersedingRequestWithOtherContentsIsApprovedOnlyByName) {
  RecordingDelegate& first = newDelegate();
  activate(first);
  ASSERT_TRUE(first.heard("approval"));
  const std::string other = dir / "Other.app";
  // Just the script differs; identifier and version are the same, so without the digest the two
  // requests would look alike to the user.
  writeExtension(other, "1.0", kId, "#!/bin/sh\nexec sleep 666\n");
  OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(other));
  RecordingDelegate& second = newDelegate();
  activate(second);
  ASSERT_TRUE(second.heard("approval"));
  const std::string line = waitingLine(other, "1.0");
  EXPECT_EQ(control({"list"}), (std::vector<std::string>{line, "ok"}));
  const std::string digest = line.substr(line.rfind('\t') + 1);
  // The identifier alone is refused, since the user may have meant the request that waited before.
  // The answer gives the command with the digest that would allow this one.
  const auto refused = control({"approve", kId});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("took the place of the one that waited; if it is the one to allow: velmo-sysext approve " +
                            std::string(kId) + " " + digest),
            std::string::npos)
      << refused[0];
  // A digest that does not match is refused as well, and the request goes on waiting: the right
  // one still works below.
  EXPECT_EQ(control({"approve", kId, "0123456789abcdef"}).back().rfind("error: the request waiting under", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));
  EXPECT_EQ(control({"approve", kId, digest}), std::vector<std::string>{"ok"});
  EXPECT_TRUE(second.heard("finished 0")) << second.failures();
}

// At start only what the approval record names runs, with the contents
// approved.
TEST_F(Fixture, AtStartOnlyApprovedCopiesWithTheirApprovedContentsRun) {
  installAndRun();
  writeExtension(application, "1.0", "com.example.Tampered");
  installAndRun("com.example.Tampered");
  stopService();
  // One put in installed/ by someone else, never approved; one changed since.
  const std::string planted = state + "/installed/com.example.Planted/com.example.Planted.systemextension";
  writeFile(planted + "/Contents/Info.plist", velmo::test::infoPlist("com.example.Planted"), false);
  writeFile(planted + "/Contents/MacOS/com.example.Planted", "#!/bin/sh\nexec sleep 600\n", true);
  // The new script is as long as the old one and would run just as well, so the digest of the
  // contents is what gives the change away.
  writeFile(
      state +
          "/installed/com.example.Tampered/com.example.Tampered.systemextension/Contents/MacOS/com.example.Tampered",
      "#!/bin/sh\nexec sleep 667\n", true);
  startService();
  EXPECT_TRUE(eventually([&] { return runningPid() > 0; }));
  // The checks of all three were queued together; the one that runs has passed.
  EXPECT_EQ(runningPidOf("com.example.Planted"), 0);
  EXPECT_EQ(runningPidOf("com.example.Tampered"), 0);
  EXPECT_EQ(childProcesses(), 1u);
}

// Others may not read the service's state: folders 0700, files 0600, also
// those an earlier service made readable.
TEST_F(Fixture, TheStateIsPrivateAlsoWhereAnEarlierServiceLeftItOpen) {
  installAndRun();
  stopService();
  for (const std::string folder : {"", "/installed", "/logs"}) ::chmod((state + folder).c_str(), 0755);
  ::chmod((state + "/approved").c_str(), 0644);
  ::chmod((state + "/logs/" + kId + ".log").c_str(), 0644);
  startService();
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  auto mode = [](const std::string& path) {
    struct stat st {};
    // Gives the permission bits without the file type, and of the entry itself, not of what a link
    // leads to. A path that cannot be looked up gives 01, which no check below expects, so a
    // missing file fails the test.
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  // Two of these folders, /programs and the extension's own, were not opened up above; for them
  // the check is that the service keeps them private itself.
  for (const std::string& folder :
       std::vector<std::string>{"", "/installed", "/installed/" + std::string(kId), "/logs", "/programs"}) {
    EXPECT_EQ(mode(state + folder), 0700u) << state + folder;
  }
  for (const std::string& file : std::vector<std::string>{"/approved", "/logs/" + std::string(kId) + ".log",
                                                          "/programs/" + std::string(kId) + ".pid"}) {
    EXPECT_EQ(mode(state + file), 0600u) << state + file;
  }
  if (velmo::test::foreignPeerAvailable()) {
    // Besides the mode bits, a real read is tried: root runs cat under the other user's uid and
    // gid with no extra groups, and it has to fail.
    const std::string read = "setpriv --reuid=" + std::to_string(velmo::test::kForeignUid) +
                             " --regid=" + std::to_string(velmo::test::kForeignUid) + " --clear-groups cat " + state +
                             "/approved >/dev/null 2>&1";
    EXPECT_NE(std::system(read.c_str()), 0) << "another user read the approvals";
  }
}

}  // namespace trust
