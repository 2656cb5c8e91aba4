/*
 * Runs the service and its listener inside the test process, on a temporary folder, and drives
 * them from two sides. Requests go through the shared manager and a client backend, and their
 * outcome comes back to a recording delegate on a serial queue; approvals, uninstalls and queries
 * go over a control connection. The extensions' programs are real shell scripts, so results are
 * read from the status lines, from process ids and from the state folder. Delays such as back-off
 * and the kill after a stop are moved by a test clock, while real processes and queues are waited
 * for by polling. The service has to be stopped before the delegates it reports to go away.
 */
#include "platform/systemextensions/service/SystemExtensionService.h"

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
#include "platform/systemextensions/service/ServiceListener.h"
#include "platform/systemextensions/service/ProgramRecords.h"
#include "tests/host/HostFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/ForeignPeer.h"

namespace {

using namespace std::chrono_literals;
using velmo::test::eventually;

// Also names the bundle folder and the program file, and begins the extension's lines in the
// service's answers.
constexpr const char* kId = "com.example.Camera";

// The processes this one started that are still there (zombies included).
std::size_t childProcesses() {
  const std::string self = std::to_string(::getpid());
  std::size_t count = 0;
  std::error_code error;
  // The error code overloads keep a process that ends during the walk from throwing. An entry
  // without a readable stat file yields no line and is skipped below.
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    // The last parenthesis is taken because the name may hold one itself: from "42 (a) b) S 7" the
    // rest is " S 7", which gives state S and parent 7.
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
  // Runs on the delivery queue while the test thread reads the events, which is why both sides go
  // through the lock. The answer follows `replace`, which is read without it.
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
    {
      // The description is stored before the event is added, so a test that has heard "failed"
      // also finds the description. The lock is released in between because add() takes it again,
      // and a std::mutex can't be locked twice by one thread.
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
  void foundProperties(const OSSystemExtensionRequest&, const std::vector<OSSystemExtensionProperties>& p) override {
    // One extension of version 1.0 reads "properties 1 1.0"; an empty answer reads "properties 0".
    add("properties " + std::to_string(p.size()) + (p.empty() ? "" : " " + p[0].bundleShortVersion));
  }
  std::vector<std::string> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  bool heard(const std::string& event) const {
    // Polls copies of the events, so the lock is free between looks and the queue can go on
    // adding. The text must match whole, and false means it did not come in time.
    return eventually([&] {
      const auto all = events();
      return std::find(all.begin(), all.end(), event) != all.end();
    });
  }
  // To be set before the request is submitted, as the delivery queue reads it without the lock.
  bool replace = true;

 private:
  void add(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex lock_;
  std::vector<std::string> events_;
  std::vector<std::string> failures_;
};

// Gives a test a running service with an empty state folder, and an application carrying version
// 1.0 of the extension that is not yet activated. Tests may stop and start the service again on
// the same state folder, which stands for a new service after an old one.
class SystemExtensionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "run").c_str(), 0700);
    // The listener refuses a runtime folder that others may enter, hence the 0700 above. The
    // application is in place before the backend is pointed at it.
    application = dir / "Host.app";
    writeExtension(application, "1.0");
    startService();
    OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(application));
  }
  void TearDown() override {
    // Comes first, so that the programs have ended and open requests have had their failure sent
    // before the delegates are taken away.
    stopService();
    // Requests still open fail once the service is gone; nobody may hear it.
    for (auto& request : requests) request->setDelegate(nullptr);
    // The queue is serial, so this empty block runs after the callbacks queued before it. Without
    // it one could still be using a delegate while the fixture is being destroyed.
    dispatch_sync(queue, [] {});
    OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr);
  }
  // A delegate that lives as long as the test's requests.
  RecordingDelegate& newDelegate() { return delegates.emplace_back(); }
  void startService() {
    // The service is started before it listens, so what start() does with the installed extensions
    // comes before the first control connection. Calling this again after stopService() reads the
    // same state folder.
    service = systemextensions::SystemExtensionService::create(state);
    service->start();
    std::string error;
    listener = systemextensions::ServiceListener::listen(systemextensions::serviceSocketPath(), service, &error);
    // Ends this helper but not the test that called it; the failure is recorded all the same.
    ASSERT_TRUE(listener) << error;
  }
  void stopService() {
    // The listener goes first so that no new connection reaches a service that is shutting down. A
    // second call does nothing, which lets a test stop the service itself and leave TearDown() as
    // it is.
    listener.reset();
    if (service) service->shutdown();
    service.reset();
  }

  // An application carrying an extension whose program just waits.
  void writeExtension(const std::string& app, const std::string& version, const std::string& identifier = kId,
                      const std::string& script = "#!/bin/sh\nexec sleep 600\n") {
    const std::string bundle = "Contents/Library/SystemExtensions/" + identifier + ".systemextension";
    // dir.write() gets a path relative to the temporary folder, so just the last part of `app` is
    // used: a path ending in Later.app writes below Later.app in that folder. Writing again to the
    // same application replaces the plist and the program, which is how tests change a bundle.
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
    // Kept until the end of the test, because TearDown() must be able to detach the delegate from
    // requests that are still open.
    requests.push_back(request);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    return request;
  }

  // The control program's conversation: the lines, then "ok" or the error.
  std::vector<std::string> control(const systemextensions::Message& request) {
    std::string error;
    // A connection per call, so a call is one question and its whole answer.
    auto channel = systemextensions::ServiceChannel::connectTo(systemextensions::serviceSocketPath(), &error);
    EXPECT_TRUE(channel) << error;
    if (!channel) return {};
    channel->send(request);
    std::vector<std::string> lines;
    // Blocks until the service replies, and ends when the channel has no more to give. In that
    // case the result lacks the closing "ok" or error, and comparisons with a full answer fail.
    while (auto reply = channel->receive()) {
      if ((*reply)[0] == "line") {
        lines.push_back((*reply)[1]);
        continue;
      }
      // With one extension installed, "list" gives its line and then "ok", so two entries. A
      // refusal gives "error: " and the last field of the reply.
      lines.push_back((*reply)[0] == "ok" ? "ok" : "error: " + reply->back());
      break;
    }
    return lines;
  }

  // The pid the status reports for the extension's program, 0 when none runs.
  pid_t runningPid() {
    for (const auto& line : control({"status"})) {
      const auto at = line.find(std::string(kId) + ": running, pid ");
      // 15 is the length of ": running, pid ". With the 18 characters of the identifier the number
      // starts at index 33, and stoi stops at the first character after it that is no digit.
      if (at == 0) return std::stoi(line.substr(std::string(kId).size() + 15));
    }
    return 0;
  }
  bool waitingToRestart() {
    for (const auto& line : control({"status"})) {
      // Matches the start of the line, because more text such as counts may follow.
      if (line.rfind(std::string(kId) + ": waiting to restart", 0) == 0) return true;
    }
    return false;
  }
  pid_t runningPidOf(const std::string& identifier) {
    for (const auto& line : control({"status"})) {
      // The identifier must be followed directly by ": running", so asking for com.example.Camera
      // does not match the line of com.example.Camera.new.
      if (line.rfind(identifier + ": running, pid ", 0) == 0) return std::stoi(line.substr(identifier.size() + 15));
    }
    return 0;
  }
  // Activated and approved, and its program running.
  pid_t installAndRun(const std::string& identifier = kId) {
    RecordingDelegate& delegate = newDelegate();
    activate(delegate, identifier);
    // The approval has to be heard before it is given: an approve with nothing waiting is answered
    // with an error.
    EXPECT_TRUE(delegate.heard("approval")) << ::testing::PrintToString(delegate.events());
    EXPECT_EQ(control({"approve", identifier}), std::vector<std::string>{"ok"});
    EXPECT_TRUE(delegate.heard("finished 0")) << delegate.failures() << ::testing::PrintToString(delegate.events());
    // The request can finish before the new program shows in the status, so the pid is waited for.
    // The result is 0 if it never came.
    EXPECT_TRUE(eventually([&] { return runningPidOf(identifier) > 0; }));
    return runningPidOf(identifier);
  }
  std::string installedVersion() {
    const auto lines = control({"list"});
    // Two entries mean exactly one extension and the closing "ok". With none or several the result
    // is empty, so this suits tests with a single extension. It is the whole line, with
    // identifier, version and state, not the version alone.
    return lines.size() == 2 ? lines[0] : "";
  }

  // Declared before the members built from it, and so removed after them.
  velmo::test::TemporaryDirectory dir;
  velmo::test::ScopedSetting runtime{"VELMO_PLATFORM_RUNTIME_DIR", dir / "run"};
  // Holds what outlives a service: installed copies in installed/, half-done swaps in staging/ and
  // retired/, and records of running programs in programs/.
  std::string state = dir / "state";
  std::string application;
  dispatch::TestClock clock;
  // Serial, so a delegate hears its events one at a time and in order.
  dispatch_queue_t queue = dispatch_queue_create("test.delegate", DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<systemextensions::SystemExtensionService> service;
  std::unique_ptr<systemextensions::ServiceListener> listener;
  // A deque, because adding at its end leaves the earlier elements where they are. Requests hold
  // plain pointers to the delegates, and tests hold references.
  std::deque<RecordingDelegate> delegates;
  std::vector<std::shared_ptr<OSSystemExtensionRequest>> requests;
};

TEST_F(SystemExtensionServiceTest, InstallsOnlyOnceTheUserApprovesThenRunsTheProgram) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  // The extension is listed while it waits, although nothing has been copied to installed/ yet.
  EXPECT_EQ(control({"list"}), (std::vector<std::string>{std::string(kId) + "\t1.0\t[activated waiting for user]", "ok"}));
  clock.advance(24h);
  EXPECT_EQ(delegate.events(), std::vector<std::string>{"approval"}) << "approval never times out";
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));

  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(delegate.heard("finished 0"));
  EXPECT_TRUE(std::filesystem::exists(state + "/installed/" + kId + "/" + kId + ".systemextension/Contents/Info.plist"));
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.0\t[activated enabled]");
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  // Signal 0 sends nothing and just reports whether the process is there.
  EXPECT_EQ(::kill(runningPid(), 0), 0);
  // The approval above used up the waiting request, so a second one finds nothing.
  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"error: nothing waits for approval under " + std::string(kId)});
}

// Takes one installed extension through three more activations: the same contents, which need no
// new approval, other contents, which do, and a replacement that the delegate declines.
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
  EXPECT_EQ(same.events(), (std::vector<std::string>{"replace 1.0 with 1.0", "finished 0"}));
  // Even an unchanged bundle is a replacement: the program is stopped and started again, which
  // shows as another pid.
  ASSERT_TRUE(eventually([&] { return runningPid() > 0 && runningPid() != old; }));
  const pid_t again = runningPid();

  // Other contents: approved anew, and the program runs on meanwhile.
  writeExtension(application, "1.1");
  RecordingDelegate& second = newDelegate();
  activate(second);
  ASSERT_TRUE(second.heard("approval"));
  // The pid is unchanged, so the running program is left alone until the user has approved the new
  // contents.
  EXPECT_EQ(runningPid(), again);
  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(second.heard("finished 0"));
  EXPECT_EQ(second.events(), (std::vector<std::string>{"replace 1.0 with 1.1", "approval", "finished 0"}));
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.1\t[activated enabled]");
  ASSERT_TRUE(eventually([&] { return runningPid() > 0 && runningPid() != again; }));
  // A process that has ended but is not yet reaped still answers signal 0, so this also waits for
  // the service to reap both.
  EXPECT_TRUE(eventually([&] { return ::kill(old, 0) != 0 && ::kill(again, 0) != 0; })) << "the replaced programs ended";

  RecordingDelegate& declining = newDelegate();
  declining.replace = false;
  // The delegate answers Cancel, so the request fails as canceled and 1.1 stays installed.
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
  // The program ends at its SIGTERM, so the clock need not be moved.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));
  EXPECT_EQ(control({"uninstall", kId}), std::vector<std::string>{"error: " + std::string(kId) + " is not installed"});

  RecordingDelegate& again = newDelegate();
  // These contents were approved before and have not changed; they are asked about again because
  // the uninstall dropped the approval along with the copy.
  activate(again);
  EXPECT_TRUE(again.heard("approval")) << "asked again after an uninstall";
}

// While a replaced program takes its time to stop, what comes next for the
// same extension waits for the replacement to finish.
class ReplacementUnderWayTest : public SystemExtensionServiceTest {
 protected:
  void SetUp() override {
    // Creates the folders, the service and the backend, which the rest of this set-up relies on.
    SystemExtensionServiceTest::SetUp();
    // An ignored signal stays ignored across exec, so the sleep ignores SIGTERM just as the shell
    // did. The old program therefore lives until the clock reaches its SIGKILL, which holds the
    // replacement open for as long as the test wants.
    writeExtension(application, "1.0", kId, "#!/bin/sh\ntrap '' TERM\nexec sleep 600\n");
    RecordingDelegate& first = newDelegate();
    activate(first);
    ASSERT_TRUE(first.heard("approval"));
    control({"approve", kId});
    ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
    // Changes the application's bundle, not the installed copy that is running. This version has
    // the default script and ends at a SIGTERM.
    writeExtension(application, "1.1");
    activate(replacing);
    ASSERT_TRUE(replacing.heard("replace 1.0 with 1.1"));
    ASSERT_TRUE(replacing.heard("approval"));
    // The status then has two entries, the service's own line and "ok". A third would be the line
    // of a program.
    control({"approve", kId});
    // The old program is being stopped (it ignores the SIGTERM) once the
    // status no longer shows it.
    ASSERT_TRUE(eventually([&] { return control({"status"}).size() == 2; }));
  }
  // Created with the fixture, before SetUp() runs, so that the tests can go on listening to the
  // replacement that SetUp() began.
  RecordingDelegate& replacing = newDelegate();
};

TEST_F(ReplacementUnderWayTest, AnUninstallTakesEffectAfterIt) {
  // Answered before the clock moves, so the "ok" means that the uninstall was accepted, not that
  // it has been carried out.
  EXPECT_EQ(control({"uninstall", kId}), std::vector<std::string>{"ok"});
  clock.advance(5s);  // the old program's SIGKILL
  ASSERT_TRUE(replacing.heard("finished 0"));
  // Removed once the successor, started meanwhile, has stopped.
  EXPECT_TRUE(eventually([&] { return control({"list"}) == std::vector<std::string>{"ok"}; }));
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));
  // Counts zombies too, so neither the old program nor its successor is left running or unreaped.
  EXPECT_EQ(childProcesses(), 0u);
}

TEST_F(ReplacementUnderWayTest, ALaterReplacementFollowsItAndRunsAlone) {
  const std::string later = dir / "Later.app";
  writeExtension(later, "1.2");
  // A second application with its own bundle, so 1.1 stays as it was submitted and 1.2 comes from
  // elsewhere.
  OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(later));
  RecordingDelegate& laterDelegate = newDelegate();
  activate(laterDelegate);
  // The swap to 1.1 is still waiting for the old program, so the installed version named in the
  // question is 1.0.
  ASSERT_TRUE(laterDelegate.heard("replace 1.0 with 1.2"));
  ASSERT_TRUE(laterDelegate.heard("approval"));
  control({"approve", kId});
  clock.advance(5s);  // the old program's SIGKILL
  // Both replacements finish after a single step of the clock: the 1.0 program needs the SIGKILL,
  // while the 1.1 program, if started, ends at its SIGTERM.
  ASSERT_TRUE(replacing.heard("finished 0"));
  ASSERT_TRUE(laterDelegate.heard("finished 0"));
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t1.2\t[activated enabled]");
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  // The status shows one program per extension, so a 1.1 program left behind would not appear
  // there. Counting the child processes does reveal it.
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
  // The SIGKILL is due 5000 ms after the stop: at 4999 ms the folder must still be there, and the
  // last millisecond brings the kill and then the removal.
  clock.advance(4999ms);
  EXPECT_TRUE(std::filesystem::exists(state + "/installed/" + kId)) << "removed only once the program has ended";
  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(state + "/installed/" + kId); }));
  // Needs no polling, because the folder is removed after the program has ended.
  EXPECT_NE(::kill(stubborn, 0), 0);
}

// Shuts the service down while the old program is still ignoring its SIGTERM. The shut-down has to
// wait for the SIGKILL, must not start version 1.1, and must still leave 1.1 installed.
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
    // Two entries are the service's line and "ok", with no line for a program.
    return status.size() == 2;
  }));
  // What runs when the shut-down returns: nothing.
  auto stopped = std::async(std::launch::async, [&] {
    // Runs on another thread because the shut-down waits for a program that ends once this thread
    // moves the clock; on one thread it would wait for ever.
    stopService();
    // Taken on the same thread right after the return, so it shows what was running at that moment
    // and not some time later.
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
  // Read from the disk, as no service is left to ask for its list.
  const std::string plist{std::istreambuf_iterator<char>(installed), std::istreambuf_iterator<char>()};
  EXPECT_NE(plist.find("<string>1.1</string>"), std::string::npos) << plist;
}

TEST_F(SystemExtensionServiceTest, ACrashedProgramIsRestartedAfterABackOff) {
  RecordingDelegate& delegate = newDelegate();
  activate(delegate);
  ASSERT_TRUE(delegate.heard("approval"));
  control({"approve", kId});
  ASSERT_TRUE(eventually([&] { return runningPid() > 0; }));
  // The first crash is followed by a wait of 1000 ms and the second by 2000 ms. Both rounds stop 1
  // ms short, check that nothing has started, and then step onto the moment itself.
  for (const auto backOff : {1000ms, 2000ms}) {
    const pid_t crashed = runningPid();
    ::kill(crashed, SIGKILL);
    // The service must have noticed the end of the program before the clock moves. Otherwise the
    // wait would begin after the step and the restart would come too late for the checks below.
    ASSERT_TRUE(eventually([&] { return waitingToRestart(); }));
    clock.advance(backOff - 1ms);
    EXPECT_TRUE(waitingToRestart()) << "too early after " << backOff.count() << " ms";
    clock.advance(1ms);
    // The status may still name the old pid for a moment, so a different one is required.
    ASSERT_TRUE(eventually([&] { return runningPid() > 0 && runningPid() != crashed; }));
  }
  const auto status = control({"status"});
  // Entry 0 is the service's own line, and entry 1 belongs to the extension.
  EXPECT_NE(status[1].find("restarts 2, last was killed by signal"), std::string::npos) << status[1];
}

TEST_F(SystemExtensionServiceTest, AProgramGetsOnlyItsStandardDescriptors) {
  // A descriptor of the service's process that is left open across exec,
  // as one inherited from whoever started the service.
  int inherited[2];
  // Made with pipe() and without a close-on-exec flag, so a program started from this process
  // would inherit both ends unless the service closes them.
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
    // The folder belongs to another process and can change or vanish during the walk; an error
    // ends the loop, and the caller looks again.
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
  // Checked without polling: no program is running, so the uninstall has nothing to wait for and
  // the folder is gone by the time "ok" arrives.
  EXPECT_FALSE(std::filesystem::exists(state + "/installed/" + kId));
  // One second is the back-off after a first crash, so the restart would be due now.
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
  // Checked at once, since the shut-down returns after its programs have ended and been reaped.
  EXPECT_EQ(::kill(before, 0), -1) << "the service stops its programs";
  startService();
  // No request is made and no approval is given here; the new service finds the installed copy in
  // the state folder and starts it.
  EXPECT_TRUE(eventually([&] { return runningPid() > 0; }));
}

// Covers an identifier that the application does not carry, a request overtaken by a later one for
// the same extension, and a query for the properties of what is installed.
TEST_F(SystemExtensionServiceTest, RequestsThatCannotGoOnFail) {
  RecordingDelegate& missing = newDelegate();
  activate(missing, "com.example.NotInTheBundle");
  EXPECT_TRUE(missing.heard("failed " + std::to_string(OSSystemExtensionErrorExtensionNotFound)));

  RecordingDelegate& first = newDelegate();
  activate(first);
  ASSERT_TRUE(first.heard("approval"));
  RecordingDelegate& second = newDelegate();
  // The first request is still waiting for its approval. A second for the same extension takes its
  // place, and the first fails as superseded.
  activate(second);
  EXPECT_TRUE(first.heard("failed " + std::to_string(OSSystemExtensionErrorRequestSuperseded)));
  EXPECT_TRUE(second.heard("approval"));
  control({"approve", kId});
  EXPECT_TRUE(second.heard("finished 0"));
  // Just "approval" and the failure: the approval given later finished the second request and
  // reached the first no more.
  EXPECT_EQ(first.events().size(), 2u);

  auto properties = OSSystemExtensionRequest::propertiesRequestForExtension(kId, queue);
  RecordingDelegate& asking = newDelegate();
  properties->setDelegate(&asking);
  requests.push_back(properties);
  OSSystemExtensionManager::sharedManager().submitRequest(properties);
  EXPECT_TRUE(asking.heard("properties 1 1.0"));
}

// The control program can set the outcome of activations: "reboot" finishes them with result 1 and
// leaves the program stopped, and "fail:" with a number fails them with that error code.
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
  // An unknown outcome is refused; rfind at position 0 tests whether the answer begins with
  // "error: ".
  EXPECT_EQ(control({"outcome", "sometimes"}).back().rfind("error: ", 0), 0u);
}

TEST_F(SystemExtensionServiceTest, WithoutAServiceTheRequestFails) {
  stopService();
  // With no service running, a request would start one. The path to the service's program is
  // pointed at nothing so that the start fails as well.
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
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* name;
  const char* application;  // the application that asks
  const char* version;      // of the extension it carries
  // Whether the user must approve once more. The application's delegate is asked about the
  // replacement in either case.
  bool asksAgain;
};

class ApprovalBinding : public Fixture, public ::testing::WithParamInterface<ReplacementCase> {};

// Installs version 1.0 from Host.app, then activates from the place and with the version of the
// case. An approval holds for one place and its contents together, so a change in either asks the
// user again.
TEST_P(ApprovalBinding, AReplacementFromAnotherPlaceOrWithOtherContentsIsApprovedAgain) {
  const ReplacementCase& c = GetParam();
  const pid_t first = installAndRun();
  const std::string app = dir / c.application;
  // SetUp() has already written Host.app at 1.0, so in the unchanged case its files are left
  // untouched.
  if (app != application || std::string(c.version) != "1.0") writeExtension(app, c.version);
  OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(app));
  RecordingDelegate& again = newDelegate();
  activate(again);
  ASSERT_TRUE(again.heard("replace 1.0 with " + std::string(c.version)));
  if (c.asksAgain) {
    // The application answered its own replacement question; that is no approval.
    ASSERT_TRUE(again.heard("approval"));
    // The approved version and the waiting one are listed side by side under the same identifier.
    EXPECT_EQ(control({"list"}), (std::vector<std::string>{std::string(kId) + "\t1.0\t[activated enabled]",
                                                           std::string(kId) + "\t" + c.version + "\t[activated waiting for user]",
                                                           "ok"}));
    EXPECT_EQ(runningPid(), first) << "the approved program serves on meanwhile";
    EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  }
  ASSERT_TRUE(again.heard("finished 0")) << again.failures();
  const auto events = again.events();
  // Counts over the whole request, so an approval asked for twice, or without need, fails here.
  EXPECT_EQ(std::count(events.begin(), events.end(), "approval"), c.asksAgain ? 1 : 0);
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t" + c.version + "\t[activated enabled]");
}

// Copy.app has the same version and script as Host.app and differs just in where it lies, which is
// enough for a new approval.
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
  // The answer is "ok" because a request was waiting. The contents are compared afterwards, and
  // the difference reaches the delegate as a failure.
  EXPECT_EQ(control({"approve", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(delegate.heard("failed " + std::to_string(OSSystemExtensionErrorUnknown)));
  EXPECT_NE(delegate.failures().find("changed after it was asked for"), std::string::npos) << delegate.failures();
  EXPECT_EQ(control({"list"}), std::vector<std::string>{"ok"});
}

// A bundle whose program, or a link in it, leads elsewhere.
struct ProgramCase {
  const char* name;
  // Gets a bundle that is complete and valid, and spoils one thing in it.
  std::function<void(const std::string& bundle)> shape;  // given the bundle's folder
  const char* reason;                                     // part of the failure's description
};

class ProgramPlace : public Fixture, public ::testing::WithParamInterface<ProgramCase> {};

// The name is put into the XML as it stands, so it must not hold characters that have a meaning
// there.
std::string plistWithExecutable(const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" + std::string(kId) +
         "</string><key>CFBundleShortVersionString</key><string>1.0</string>"
         "<key>CFBundleExecutable</key><string>" + executable + "</string></dict></plist>";
}

void writeFile(const std::string& path, const std::string& text, bool executable) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary and closes at the end of this statement, so the text is on disk
  // before the mode is set or the file is run.
  std::ofstream(path) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// Builds a valid bundle, lets the case spoil it, and expects the request to fail its validation
// with the case's reason. Nothing may be installed or started.
TEST_P(ProgramPlace, OnlyARegularFileInsideContentsMacOSRuns) {
  const std::string bundle = application + "/Contents/Library/SystemExtensions/" + kId + ".systemextension";
  // The bundle from SetUp() is removed first, so that it holds what is written here and nothing
  // more.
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
    ::testing::Values(
        ProgramCase{"ClimbsOutOfTheBundle",
                    [](const std::string& b) {
                      writeFile(b + "/Contents/Info.plist", plistWithExecutable("../../../../../../bin/sh"), false);
                    },
                    "is no file name in Contents/MacOS"},
        ProgramCase{"AbsolutePath",
                    [](const std::string& b) { writeFile(b + "/Contents/Info.plist", plistWithExecutable("/bin/sh"), false); },
                    "is no file name in Contents/MacOS"},
        ProgramCase{"LinkToAProgramElsewhere",
                    [](const std::string& b) {
                      // The program file has to go first, as a link can't be made where a file
                      // already exists. The other cases that replace the program do the same.
                      std::filesystem::remove(b + "/Contents/MacOS/" + kId);
                      std::filesystem::create_symlink("/bin/sleep", b + "/Contents/MacOS/" + kId);
                    },
                    "leads outside the bundle"},
        ProgramCase{"RelativeLinkOutOfTheBundle",
                    [](const std::string& b) {
                      std::filesystem::remove(b + "/Contents/MacOS/" + kId);
                      // A relative target counts from the folder that holds the link, so this one
                      // climbs out through the parents of Contents/MacOS.
                      std::filesystem::create_symlink("../../../../../../../../bin/sleep", b + "/Contents/MacOS/" + kId);
                    },
                    "leads outside the bundle"},
        ProgramCase{"ALinkElsewhereInTheBundleLeadsOut",
                    [](const std::string& b) {
                      std::filesystem::create_directories(b + "/Contents/Resources");
                      // The program itself is in order here; a link in Resources that leads out is
                      // enough to refuse the whole bundle.
                      std::filesystem::create_symlink("/etc", b + "/Contents/Resources/settings");
                    },
                    "leads outside the bundle"},
        ProgramCase{"AFolderInsteadOfAProgram",
                    [](const std::string& b) {
                      std::filesystem::remove(b + "/Contents/MacOS/" + kId);
                      std::filesystem::create_directories(b + "/Contents/MacOS/" + kId);
                    },
                    "is no regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, ALinkToTheProgramInsideContentsMacOSIsFollowed) {
  const std::string bundle = application + "/Contents/Library/SystemExtensions/" + kId + ".systemextension";
  writeFile(bundle + "/Contents/MacOS/real", "#!/bin/sh\nexec sleep 600\n", true);
  std::filesystem::remove(bundle + "/Contents/MacOS/" + kId);
  // "real" is looked up next to the link, so it stays in Contents/MacOS both in the application
  // and in the installed copy.
  std::filesystem::create_symlink("real", bundle + "/Contents/MacOS/" + kId);
  EXPECT_GT(installAndRun(), 0);
}

// The program's place is checked again at the start of a service, not just on installation: the
// copy is changed while no service runs, and the next one leaves it stopped.
TEST_F(Fixture, AnInstalledCopyChangedToLeadOutsideIsNotStarted) {
  installAndRun();
  stopService();
  const std::string program = state + "/installed/" + kId + "/" + kId + ".systemextension/Contents/MacOS/" + kId;
  std::filesystem::remove(program);
  std::filesystem::create_symlink("/bin/sleep", program);
  startService();
  const auto status = control({"status"});
  // Two entries, the service's line and "ok": no line for a program that runs or waits to restart.
  EXPECT_EQ(status.size(), 2u) << ::testing::PrintToString(status);
  EXPECT_EQ(childProcesses(), 0u);
}

TEST_F(Fixture, APeerOfAnotherUserIsNotServed) {
  if (!velmo::test::foreignPeerAvailable()) GTEST_SKIP() << "taking another uid needs root";
  // The connection is closed without an answer, which tells a refused peer from one that is
  // answered with an error.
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

// Does not use the service fixture, since the listener under test must fail to start; the test
// makes a service of its own.
class RuntimeFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(RuntimeFolder, ThatIsNotPrivateIsRefusedWithTheReason) {
  const FolderCase& c = GetParam();
  if (c.foreignOwner && !velmo::test::foreignPeerAvailable()) GTEST_SKIP() << "giving a folder away needs root";
  velmo::test::TemporaryDirectory dir;
  const std::string run = dir / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  // Set separately, because the mode given to mkdir is narrowed by the process's umask and group
  // or world bits could be lost.
  ASSERT_EQ(::chmod(run.c_str(), c.mode), 0);
  if (c.foreignOwner) {
    ASSERT_EQ(::chown(run.c_str(), velmo::test::kForeignUid, velmo::test::kForeignUid), 0);
  }
  velmo::test::ScopedSetting runtime{"VELMO_PLATFORM_RUNTIME_DIR", run};
  auto service = systemextensions::SystemExtensionService::create(dir / "state");
  std::string error;
  // No listener comes back, and the reason is in `error`. The path is worked out from the setting
  // made above, so it lies in the unsuitable folder.
  auto listener = systemextensions::ServiceListener::listen(systemextensions::serviceSocketPath(), service, &error);
  EXPECT_FALSE(listener);
  EXPECT_NE(error.find("runtime folder " + run + " is not private to this user"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(run + "/systemextensions.socket"));
  service->shutdown();
}

// The first three folders belong to this user but let others in: 0711 lets them enter, 0770 opens
// the folder to the group, and 01777 to everyone. The last has a private mode but another owner.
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

// Lays out the state folder as a crash would have left it, starts a service on it, and expects one
// version to run with both side folders cleared.
TEST_P(HalfDoneSwap, AStartingServiceFinishesOrUndoesIt) {
  const SwapCase& c = GetParam();
  stopService();
  // Removes what the fixture's own service made, so that the case alone decides what the new
  // service finds.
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
  startService();
  // Asked for right after the start without polling: the repair is done in start(), before the
  // service listens.
  EXPECT_EQ(installedVersion(), std::string(kId) + "\t" + c.runs + "\t[activated enabled]");
  EXPECT_TRUE(eventually([&] { return runningPid() > 0; }));
  EXPECT_FALSE(std::filesystem::exists(state + "/retired/" + kId));
  EXPECT_FALSE(std::filesystem::exists(state + "/staging/" + kId));
}

// A copy in installed/ wins: 1.0 stays and the staged 2.0 is dropped, or 2.0 stays and the retired
// 1.0 is removed. With installed/ empty, the retired 1.0 is put back, although a staged 2.0 is
// there too.
INSTANTIATE_TEST_SUITE_P(Swaps, HalfDoneSwap,
                         ::testing::Values(SwapCase{"CopyStagedNotSwapped", true, false, false, true, "1.0"},
                                           SwapCase{"OldRenamedAsideNewNotIn", false, false, true, true, "1.0"},
                                           SwapCase{"NewInOldNotRemoved", false, true, true, false, "2.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Fixture, AnIdentifierThatLooksLikeAStagingNameInstallsListsAndRuns) {
  for (const std::string identifier : {"com.newsroom.cam", "com.example.Camera.new", "com.old.retired"}) {
    SCOPED_TRACE(identifier);
    writeExtension(application, "1.0", identifier);
    // The extensions stay installed from round to round, so the list grows to three. That is why
    // it is searched for a line instead of using installedVersion().
    EXPECT_GT(installAndRun(identifier), 0);
    const auto list = control({"list"});
    EXPECT_NE(std::find(list.begin(), list.end(), identifier + "\t1.0\t[activated enabled]"), list.end())
        << ::testing::PrintToString(list);
  }
  // A new service reads the identifiers back from the folder names, where one ending in ".new"
  // could be taken for a half-done copy.
  stopService();
  startService();
  for (const std::string identifier : {"com.newsroom.cam", "com.example.Camera.new", "com.old.retired"}) {
    EXPECT_TRUE(eventually([&] { return runningPidOf(identifier) > 0; })) << identifier << " runs again";
  }
}

// What a service that starts finds recorded of its predecessor's programs.
struct LeftoverCase {
  const char* name;
  bool sameStart;  // the recorded pid is still the process recorded
  bool ended;      // so it is ended
};

class Leftovers : public Fixture, public ::testing::WithParamInterface<LeftoverCase> {};

// Writes a record for a process of its own and starts a service on it. The process may be ended
// just when both its pid and its start time match the record, as a pid alone can have passed to
// another process.
TEST_P(Leftovers, AStartingServiceEndsOnlyTheProgramsItsPredecessorLeft) {
  const LeftoverCase& c = GetParam();
  // Leaves the extension installed, so the new service has a program to start after it has dealt
  // with the record.
  installAndRun();
  stopService();
  // A process standing for a program an earlier service left running.
  const pid_t left = ::fork();
  if (left == 0) {
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(left, 0);
  // The start time is read from the live process, and exec does not change it, so it doesn't
  // matter whether the child has become sleep yet.
  ASSERT_TRUE(eventually([&] { return systemextensions::ProgramRecords::startTime(left).has_value(); }));
  const auto start = *systemextensions::ProgramRecords::startTime(left);
  std::filesystem::create_directories(state + "/programs");
  // A start time that differs: the pid has been given to another process since.
  std::ofstream(state + "/programs/" + kId + ".pid") << left << " " << (c.sameStart ? start : start + 1) << " "
                                                     << ::getsid(0) << "\n";
  startService();
  // Whatever was ended, it was before the new program started.
  EXPECT_TRUE(eventually([&] { return runningPid() > 0; }));
  int status = 0;
  // The process is a child of this test, so once killed it remains as a zombie until it is reaped
  // here. A result of 0 means that it is still running, and the test then has to end it.
  const bool gone = ::waitpid(left, &status, WNOHANG) == left;
  EXPECT_EQ(gone, c.ended);
  if (!gone) {
    ::kill(left, SIGKILL);
    ::waitpid(left, &status, 0);
  } else {
    // The signal shows that the service ended it, and that it did so with SIGKILL and not a
    // SIGTERM.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, Leftovers,
                         ::testing::Values(LeftoverCase{"StillTheRecordedProgram", true, true},
                                           LeftoverCase{"PidReusedSince", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace trust
