// The approval in the desktop: the service with its notification prompt on a
// private session bus, a fake notification server playing the user, and
// applications' requests through the framework.

#include "platform/systemextensions/service/DesktopApprovalPrompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/os/stdio.h"
#include "platform/os/test/Capture.h"
#include "platform/systemextensions/OSSystemExtensionManager.h"
#include "platform/systemextensions/ServiceClientBackend.h"
#include "platform/systemextensions/service/ServiceListener.h"
#include "platform/systemextensions/service/SystemExtensionService.h"
#include "tests/host/HostFixture.h"
#include "tests/platform/systemextensions/FakeNotificationServer.h"
#include "tests/platform/systemextensions/PrivateSessionBus.h"
#include "tests/platform/systemextensions/ServiceConversation.h"
#include "tests/support/Eventually.h"

namespace {

using velmo::test::eventually;
using velmo::test::FakeNotificationServer;
using Notification = FakeNotificationServer::Notification;

constexpr const char* kId = "com.example.Camera";
const std::string kFinished = "finished 0";
const std::string kDenied = "failed The request was canceled. (the user did not allow com.example.Camera)";

// The service with a prompt, the application Host.app carrying the extension.
class ApprovalFixture : public ::testing::Test {
 protected:
  // The runtime setting points at the run folder, which gets mode 0700 because a folder open to
  // others is refused. The service is not started here, so that a test can first put up its
  // notification server or change the bus address.
  void SetUp() override {
    ::mkdir((dir / "run").c_str(), 0700);
    writeExtension("Host.app", "1.0");
    useApplication("Host.app");
  }
  // Runs after a skipped SetUp as well, when no service exists. The empty block on the serial
  // queue returns once everything queued before it has run, so no callback is still using a
  // recorder when the members are destroyed. The manager is shared by the whole process, hence the
  // backend is taken out last.
  void TearDown() override {
    stopService();
    for (auto& request : requests) request->setDelegate(nullptr);
    dispatch_sync(queue, [] {});
    OSSystemExtensionManager::sharedManager().setBackendForTesting(nullptr);
  }

  // Called by startService once the service member is set and before the service starts, so an
  // override may refer to the service.
  virtual std::shared_ptr<systemextensions::ApprovalPrompt> makePrompt() = 0;
  // The prompt is in place before the service starts, and the socket opens last, so no application
  // can get a request in before there is a prompt to ask.
  void startService() {
    service = systemextensions::SystemExtensionService::create(dir / "state");
    prompt = makePrompt();
    service->setApprovalPrompt(prompt);
    service->start();
    std::string error;
    listener = systemextensions::ServiceListener::listen(systemextensions::serviceSocketPath(), service, &error);
    ASSERT_TRUE(listener) << error;
  }
  // As the service program ends: its notifications close with it.
  void stopService() {
    // The socket closes before the service shuts down, so no new request arrives meanwhile.
    listener.reset();
    // Empty if the service was never started, or if the test stopped it itself and TearDown comes
    // here again.
    if (service) {
      service->shutdown();
      service->setApprovalPrompt(nullptr);
    }
    prompt.reset();
    service.reset();
  }

  // For Host.app and the default identifier the bundle is
  // Host.app/Contents/Library/SystemExtensions/com.example.Camera.systemextension. Its program is
  // a shell script that just sleeps, marked executable so that it can be run as the extension's
  // process.
  void writeExtension(const std::string& app, const std::string& version, const std::string& identifier = kId) {
    const std::string bundle = app + "/Contents/Library/SystemExtensions/" + identifier + ".systemextension";
    dir.write(bundle + "/Contents/Info.plist", velmo::test::infoPlist(identifier, version));
    ::chmod(dir.write(bundle + "/Contents/MacOS/" + identifier, "#!/bin/sh\nexec sleep 600\n").c_str(), 0755);
  }
  // Changes which application the following requests come from: the backend is bound to the bundle
  // folder, and activate submits through the shared manager.
  void useApplication(const std::string& app) {
    OSSystemExtensionManager::sharedManager().setBackendForTesting(std::make_shared<ServiceClientBackend>(dir / app));
  }
  // The delegate is set before submitting, so the first callback already finds it. The returned
  // reference stays good across later calls, because a deque does not move its elements when it
  // grows at the end. The request is kept so that TearDown can detach its delegate.
  velmo::test::ActivationRecorder& activate(const std::string& identifier = kId) {
    auto& delegate = delegates.emplace_back();
    auto request = OSSystemExtensionRequest::activationRequestForExtension(identifier, queue);
    request->setDelegate(&delegate);
    requests.push_back(request);
    OSSystemExtensionManager::sharedManager().submitRequest(request);
    return delegate;
  }
  // The reply of the control program line by line: one line for each listed extension, then a
  // closing "ok".
  std::vector<std::string> listed() { return velmo::test::controlService({"list"}); }
  bool installed() { return std::filesystem::exists(dir / "state/installed/" + std::string(kId)); }

  // Declared first because the runtime setting below is built from its path; being destroyed last,
  // the folder also outlasts everything that works in it.
  velmo::test::TemporaryDirectory dir;
  velmo::test::ScopedSetting runtime{"VELMO_PLATFORM_RUNTIME_DIR", dir / "run"};
  dispatch_queue_t queue = dispatch_queue_create("test.delegate", DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<systemextensions::SystemExtensionService> service;
  std::shared_ptr<systemextensions::ApprovalPrompt> prompt;
  std::unique_ptr<systemextensions::ServiceListener> listener;
  std::deque<velmo::test::ActivationRecorder> delegates;
  std::vector<std::shared_ptr<OSSystemExtensionRequest>> requests;
};

// What the service asked its prompt for, from the service's queue.
class RecordingPrompt : public systemextensions::ApprovalPrompt {
 public:
  // Records and gives no answer, so the request waits until the test itself decides it. The lock
  // is needed because the test reads the lists from its own thread.
  void ask(const Request& request) override {
    std::lock_guard guard(lock_);
    asked_.push_back(request);
  }
  void withdraw(std::uint64_t ticket) override {
    std::lock_guard guard(lock_);
    withdrawn_.push_back(ticket);
  }
  // Returns a copy made under the lock, so the caller can look at it while the service goes on
  // asking.
  std::vector<Request> asked() {
    std::lock_guard guard(lock_);
    return asked_;
  }
  std::vector<std::uint64_t> withdrawn() {
    std::lock_guard guard(lock_);
    return withdrawn_;
  }

 private:
  std::mutex lock_;
  std::vector<Request> asked_;
  std::vector<std::uint64_t> withdrawn_;
};

class ServicePromptTest : public ApprovalFixture {
 protected:
  std::shared_ptr<systemextensions::ApprovalPrompt> makePrompt() override { return recording; }
  // Held by the fixture as well as handed to the service, so its records can be read whatever the
  // service does with its prompt.
  std::shared_ptr<RecordingPrompt> recording = std::make_shared<RecordingPrompt>();
};

TEST_F(ServicePromptTest, AnAnswerNamesOneRequestAndAStaleOneDoesNothing) {
  startService();
  auto& first = activate();
  ASSERT_TRUE(first.heard("approval"));
  ASSERT_EQ(recording->asked().size(), 1u);
  // Copied out of a temporary list; a reference to the element would dangle after this statement.
  const auto stale = recording->asked()[0];
  EXPECT_EQ(stale.identifier, kId);
  EXPECT_EQ(stale.version, "1.0");
  EXPECT_EQ(stale.application, "Host");
  // The same identifier in another application and with another version: this request takes the
  // place of the first instead of waiting beside it.
  writeExtension("Other.app", "2.0");
  useApplication("Other.app");
  auto& second = activate();
  ASSERT_TRUE(second.heard("approval"));
  ASSERT_EQ(recording->asked().size(), 2u);
  const auto current = recording->asked()[1];
  // Both requests carry the same identifier, so the ticket is what tells their answers apart.
  EXPECT_NE(current.ticket, stale.ticket);
  EXPECT_EQ(recording->withdrawn(), std::vector<std::uint64_t>{stale.ticket}) << "the superseded prompt stays";

  // An answer that comes late, to the request that has gone, approves
  // nothing; the answers reach the service in order.
  service->decide(kId, stale.ticket, true);
  // Had the stale approval counted for the waiting request, the extension would be installed and
  // this denial would come too late to be heard.
  service->decide(kId, current.ticket, false);
  EXPECT_TRUE(second.heard(kDenied)) << second.all();
  EXPECT_FALSE(installed());
  // An answered request has its prompt withdrawn just as a superseded one does, each ticket once
  // and in that order.
  EXPECT_EQ(recording->withdrawn(), (std::vector<std::uint64_t>{stale.ticket, current.ticket}));
}

TEST_F(ServicePromptTest, ARequestAlreadyApprovedIsNotAskedFor) {
  startService();
  auto& first = activate();
  ASSERT_TRUE(first.heard("approval"));
  EXPECT_EQ(velmo::test::controlService({"approve", kId}), std::vector<std::string>{"ok"});
  ASSERT_TRUE(first.heard(kFinished));
  // Same application, identifier and version as the approved request, so it finishes without an
  // approval step.
  auto& again = activate();
  ASSERT_TRUE(again.heard(kFinished));
  EXPECT_EQ(recording->asked().size(), 1u);
  // This one withdrawal belongs to the first request, which was approved by the control program
  // and not through the prompt.
  EXPECT_EQ(recording->withdrawn().size(), 1u);
}

// The prompt on a private session bus, with a fake notification server as the desktop's.
class DesktopApprovalTest : public ApprovalFixture {
 protected:
  // The skip comes before the base SetUp and leaves at once. The bus needs the temporary folder,
  // and its address must be in the environment before a test starts the service, which makes the
  // prompt.
  void SetUp() override {
    if (!velmo::test::PrivateSessionBus::available()) {
      GTEST_SKIP() << "dbus-daemon is not installed here (Debian's dbus-daemon package has it)";
    }
    ApprovalFixture::SetUp();
    bus.emplace(dir.path());
    ASSERT_FALSE(bus->address().empty()) << bus->failure();
    busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
  }
  std::shared_ptr<systemextensions::ApprovalPrompt> makePrompt() override {
    // The service is given this prompt, so a strong reference back to it could keep both alive for
    // good. An answer that comes after the service is gone finds nothing to lock and is dropped.
    return std::make_shared<systemextensions::DesktopApprovalPrompt>(
        [weak = std::weak_ptr(service)](const std::string& identifier, std::uint64_t ticket, bool allow) {
          if (auto live = weak.lock()) live->decide(identifier, ticket, allow);
        });
  }
  // Left to the tests, because some need a bus without a notification server. Those that use one
  // start it before the service, so it is there when the first request is shown.
  void startServer() {
    server.emplace(bus->address());
    ASSERT_TRUE(server->ready()) << server->failure();
  }
  // The notification of that number (1 for the first), once it has been shown.
  std::optional<Notification> shown(std::size_t number) {
    std::optional<Notification> found;
    // The result of the wait is not needed: after a time-out the optional is still empty, and the
    // callers assert on that.
    eventually([&] {
      const auto all = server->notifications();
      if (all.size() >= number) found = all[number - 1];
      return found.has_value();
    });
    return found;
  }
  bool closed(std::uint32_t id) {
    // Relies on the fake server numbering its notifications from 1 without gaps, so id 2 is found
    // at index 1. An id it never gave out makes at() throw.
    return eventually([&] { return !server->notifications().at(id - 1).open; });
  }

  // Members go in reverse order, so the server leaves before the bus it is connected to ends.
  std::optional<velmo::test::PrivateSessionBus> bus;
  std::optional<velmo::test::ScopedSetting> busAddress;
  std::optional<FakeNotificationServer> server;
};

TEST_F(DesktopApprovalTest, AWaitingRequestIsShownWithAllowAndDontAllow) {
  startServer();
  startService();
  auto& delegate = activate();
  ASSERT_TRUE(delegate.heard("approval"));
  const auto notification = shown(1);
  ASSERT_TRUE(notification);
  // The list holds pairs of key and label: "allow" is the key that comes back when the button
  // labelled "Allow" is pressed.
  EXPECT_EQ(notification->actions, (std::vector<std::string>{"allow", "Allow", "deny", "Don't Allow"}));
  EXPECT_EQ(notification->appName, "Velmo camera");
  EXPECT_EQ(notification->expireTimeout, 0) << "an approval never times out";
  EXPECT_NE(notification->summary.find(kId), std::string::npos) << notification->summary;
  // The body also names the command that approves from a terminal, for a user who cannot or does
  // not want to answer in the notification.
  for (const char* part :
       {"Host asks to install", "com.example.Camera 1.0", "velmo-sysext approve com.example.Camera"}) {
    EXPECT_NE(notification->body.find(part), std::string::npos) << part << " not in: " << notification->body;
  }
  EXPECT_TRUE(notification->open);
  EXPECT_EQ(server->notifications().size(), 1u);
}

TEST(DesktopApprovalPromptText, TheRequestsWordsAreNoMarkup) {
  // The fields are ticket, identifier, version and application. Notification servers may read
  // markup in a body, so the special characters in a bundle's names must arrive escaped; that no
  // angle bracket is left shows the body adds no markup of its own.
  const auto body = systemextensions::DesktopApprovalPrompt::bodyFor({7, "a<b>&c", "1.0", "Tom & Jerry"});
  EXPECT_NE(body.find("Tom &amp; Jerry asks"), std::string::npos) << body;
  EXPECT_NE(body.find("a&lt;b&gt;&amp;c 1.0"), std::string::npos) << body;
  EXPECT_EQ(body.find('<'), std::string::npos) << body;
}

// An answer in the notification does what the control program's does.
struct Answer {
  const char* name;
  // Chooses the way of answering: an action on the notification, or the control program.
  bool inNotification;
  bool allow;
};
// Found by GoogleTest through the argument's type; without it a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const Answer& answer, std::ostream* out) { *out << answer.name; }

class AnsweringTest : public DesktopApprovalTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(AnsweringTest, AnswersTheRequestAndClosesItsNotification) {
  const Answer answer = GetParam();
  startServer();
  startService();
  auto& delegate = activate();
  ASSERT_TRUE(delegate.heard("approval"));
  const auto notification = shown(1);
  ASSERT_TRUE(notification);
  if (answer.inNotification) {
    server->invokeAction(notification->id, answer.allow ? "allow" : "deny");
  } else {
    EXPECT_EQ(velmo::test::controlService({answer.allow ? "approve" : "deny", kId}), std::vector<std::string>{"ok"});
  }
  ASSERT_TRUE(delegate.heard(answer.allow ? kFinished : kDenied)) << delegate.all();
  // A denial must leave nothing in the service's installed folder.
  EXPECT_EQ(installed(), answer.allow);
  // Holds for an answer from the terminal too, where the desktop did not close the notification
  // itself and the service has to have it closed.
  EXPECT_TRUE(closed(notification->id));
  // After approval the extension's line comes before "ok"; after denial "ok" stands alone, so the
  // refused request is not listed in any state.
  EXPECT_EQ(listed(), std::vector<std::string>(
                          answer.allow ? std::vector<std::string>{std::string(kId) + "\t1.0\t[activated enabled]", "ok"}
                                       : std::vector<std::string>{"ok"}));
  // Answered once: the other way of answering finds nothing waiting.
  EXPECT_EQ(velmo::test::controlService({"approve", kId}),
            std::vector<std::string>{"nothing waits for approval under " + std::string(kId)});
  EXPECT_EQ(server->notifications().size(), 1u);
}

// The last argument turns each name into the end of the test's name, so names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Answers, AnsweringTest,
                         ::testing::Values(Answer{"AllowInTheNotification", true, true},
                                           Answer{"DontAllowInTheNotification", true, false},
                                           Answer{"ApproveInATerminal", false, true},
                                           Answer{"DenyInATerminal", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopApprovalTest, AnActionAnswersOnlyTheRequestItWasShownFor) {
  startServer();
  startService();
  auto& first = activate();
  ASSERT_TRUE(first.heard("approval"));
  const auto old = shown(1);
  ASSERT_TRUE(old);
  // Another application asks for the same extension, with other contents.
  writeExtension("Other.app", "2.0");
  useApplication("Other.app");
  // Submitting this is what makes the first request fail, although nobody has answered it.
  auto& second = activate();
  ASSERT_TRUE(first.heard("failed A newer request for this extension superseded the request. (a newer request for " +
                          std::string(kId) + " came)"))
      << first.all();
  ASSERT_TRUE(second.heard("approval"));
  const auto current = shown(2);
  ASSERT_TRUE(current);
  EXPECT_NE(current->body.find("Other asks to install the camera extension com.example.Camera 2.0"), std::string::npos)
      << current->body;
  EXPECT_TRUE(closed(old->id)) << "the superseded request's notification stays on screen";

  // Allow on the old notification approves nothing; the new one still waits.
  server->invokeAction(old->id, "allow");
  // Sent after the old notification's Allow by the same server, so it is handled after it. Hearing
  // the denial therefore proves that the Allow did not count for the new request.
  server->invokeAction(current->id, "deny");
  EXPECT_TRUE(second.heard(kDenied)) << second.all();
  EXPECT_FALSE(installed());
}

TEST_F(DesktopApprovalTest, OnlyTheServerThatShowedItAnswersAndOnlyWithItsActions) {
  startServer();
  startService();
  auto& delegate = activate();
  ASSERT_TRUE(delegate.heard("approval"));
  const auto notification = shown(1);
  ASSERT_TRUE(notification);
  // Another client of the bus, the notification's body clicked, another
  // notification's Allow: no answer. The Don't Allow that follows is the
  // first answer the service hears.
  ASSERT_TRUE(FakeNotificationServer::impersonateAction(bus->address(), notification->id, "allow"));
  // By the notification specification "default" is the key sent for a click on the notification
  // itself, so it must not pass for consent.
  server->invokeAction(notification->id, "default");
  server->invokeAction(notification->id + 100, "allow");
  server->invokeAction(notification->id, "deny");
  EXPECT_TRUE(delegate.heard(kDenied)) << delegate.all();
  EXPECT_FALSE(installed());
  // The complete record, not just its end: nothing else reached the delegate between the approval
  // notice and the denial.
  EXPECT_EQ(delegate.all(), "approval; " + kDenied + "; ");
}

TEST_F(DesktopApprovalTest, ADismissedNotificationLeavesTheRequestWaitingForTheCommand) {
  const std::string other = "com.example.Other";
  // A second extension in the same application, so that two requests wait at once and neither
  // supersedes the other.
  writeExtension("Host.app", "1.0", other);
  startServer();
  startService();
  auto& dismissed = activate();
  ASSERT_TRUE(dismissed.heard("approval"));
  const auto notification = shown(1);
  ASSERT_TRUE(notification);
  auto& answered = activate(other);
  ASSERT_TRUE(answered.heard("approval"));
  const auto second = shown(2);
  ASSERT_TRUE(second);
  server->dismiss(notification->id);
  // Heard after the dismissal, from the same server: once the other request
  // is denied, whatever the dismissal did has been done.
  server->invokeAction(second->id, "deny");
  ASSERT_TRUE(answered.heard("failed The request was canceled. (the user did not allow " + other + ")"))
      << answered.all();
  const auto waiting = listed();
  // One line for the dismissed request and the closing "ok"; the denied one has left the list.
  ASSERT_EQ(waiting.size(), 2u) << ::testing::PrintToString(waiting);
  // Compared as a prefix, because a further field follows the last tab.
  EXPECT_TRUE(waiting[0].starts_with(std::string(kId) + "\t1.0\t[activated waiting for user]\t")) << waiting[0];
  // The delegate has heard neither a failure nor a finish: dismissing is not an answer.
  EXPECT_EQ(dismissed.all(), "approval; ");
  EXPECT_EQ(velmo::test::controlService({"approve", kId}), std::vector<std::string>{"ok"});
  EXPECT_TRUE(dismissed.heard(kFinished)) << dismissed.all();
}

TEST_F(DesktopApprovalTest, ItsNotificationsCloseWhenTheServiceStops) {
  startServer();
  startService();
  auto& delegate = activate();
  ASSERT_TRUE(delegate.heard("approval"));
  const auto notification = shown(1);
  ASSERT_TRUE(notification);
  stopService();
  // The fake server is independent of the service and still runs, so it can report that its
  // notification was closed.
  EXPECT_TRUE(closed(notification->id));
}

// Without a notification server, or without a session bus, nothing fails:
// the request waits and the command approves it.
struct Desktop {
  const char* name;
  // If false, the bus address names a socket that does not exist. If true, the private bus runs
  // but nothing on it shows notifications.
  bool bus;
};
void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

class NoNotificationsTest : public DesktopApprovalTest, public ::testing::WithParamInterface<Desktop> {};

TEST_P(NoNotificationsTest, TheCommandStillApproves) {
  // Must come before the service starts, as the prompt is made there. Replacing the optional's
  // value destroys the old setting before the new one is made.
  if (!GetParam().bus) busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus-here");
  // Set up before the service starts, so that the message is caught however early it is written.
  os::OutputCapture log(os::standardError());
  startService();
  auto& delegate = activate();
  ASSERT_TRUE(delegate.heard("approval"));
  EXPECT_TRUE(log.waitFor("velmo-sysextd: no desktop notification")) << log.text();
  EXPECT_EQ(velmo::test::controlService({"approve", kId}), std::vector<std::string>{"ok"});
  EXPECT_TRUE(delegate.heard(kFinished)) << delegate.all();
  EXPECT_TRUE(installed());
}

// A session bus that another user runs (DBUS_SESSION_BUS_ADDRESS pointing at
// it), even one that lets this user in and has a notification server: not
// used, so nobody but this user's own desktop can answer.
TEST_F(DesktopApprovalTest, ABusOfAnotherUserIsNotUsed) {
  if (!velmo::test::PrivateSessionBus::canRunAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv";
  const uid_t nobody = 65534;
  // The bus runs as another user, who must be able to pass through the temporary folder (0711) and
  // create files in this one (0777). The mode is set again with chmod because the umask may have
  // cut it in mkdir.
  const std::string folder = dir / "others";
  ::chmod(dir.path().c_str(), 0711);
  ::mkdir(folder.c_str(), 0777);
  ::chmod(folder.c_str(), 0777);
  velmo::test::PrivateSessionBus others(folder, nobody);
  if (others.address().empty()) GTEST_SKIP() << "no bus as uid 65534 here: " << others.failure();
  busAddress.emplace("DBUS_SESSION_BUS_ADDRESS", others.address());
  // A working notification server on the foreign bus: if the service used that bus, the request
  // would be shown there. The count of 0 below therefore shows that the service kept away from it.
  server.emplace(others.address());
  ASSERT_TRUE(server->ready()) << server->failure();
  os::OutputCapture log(os::standardError());
  startService();
  auto& delegate = activate();
  ASSERT_TRUE(delegate.heard("approval"));
  EXPECT_TRUE(log.waitFor("the session bus belongs to uid 65534, not to this user")) << log.text();
  EXPECT_EQ(server->notifications().size(), 0u);
  EXPECT_EQ(velmo::test::controlService({"approve", kId}), std::vector<std::string>{"ok"});
  EXPECT_TRUE(delegate.heard(kFinished)) << delegate.all();
}

INSTANTIATE_TEST_SUITE_P(Desktops, NoNotificationsTest,
                         ::testing::Values(Desktop{"BusWithoutNotificationServer", true},
                                           Desktop{"NoSessionBus", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
