#include "platform/appkit/NSApplication.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/dispatch/dispatch.h"
#include "tests/support/Eventually.h"

namespace {

// Records what the application tells it, and on which thread.
class RecordingDelegate : public NSApplicationDelegate {
 public:
  void applicationDidFinishLaunching(const NSNotification& notification) override {
    events.push_back(notification.name);
    // And-ed with the earlier value, so one call on a wrong thread keeps the flag false for good.
    onMainThread = onMainThread && CFRunLoopGetCurrent() == CFRunLoopGetMain();
  }
  void applicationWillTerminate(const NSNotification& notification) override {
    events.push_back(notification.name);
    onMainThread = onMainThread && CFRunLoopGetCurrent() == CFRunLoopGetMain();
  }
  std::vector<std::string> events;  // main thread only
  bool onMainThread = true;
};

class NSApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NSApplication::setExitHandlerForTesting([this](int status) { exits.push_back(status); });
    NSApplication::sharedApplication().setDelegate(delegate);
  }
  // The application outlives the fixture and the handler captures this, so both hooks are taken
  // off before the fixture goes.
  void TearDown() override {
    NSApplication::sharedApplication().setDelegate(nullptr);
    NSApplication::setExitHandlerForTesting(nullptr);
  }
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::vector<int> exits;  // main thread only
};

TEST_F(NSApplicationTest, LaunchesOnTheMainThreadThenRunsUntilQuit) {
  NSApplication& app = NSApplication::sharedApplication();
  app.finishLaunching();
  EXPECT_TRUE(delegate->events.empty()) << "the notification waits for the run loop";
  // Work queued before the run loop starts runs after the launch notification.
  dispatch_async(dispatch_get_main_queue(), [&] { app.terminate(); });
  app.run();
  EXPECT_EQ(delegate->events, (std::vector<std::string>{NSApplicationDidFinishLaunchingNotification,
                                                        NSApplicationWillTerminateNotification}));
  EXPECT_TRUE(delegate->onMainThread);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(NSApplicationTest, TerminateFromAnotherThreadEndsOnTheMainThread) {
  // join() makes sure the request is complete before run() starts, so the quit has to stay pending
  // until the loop picks it up. finishLaunching() is not called here, hence no launch
  // notification.
  std::thread([] { NSApplication::sharedApplication().terminate(); }).join();
  NSApplication::sharedApplication().run();
  EXPECT_EQ(delegate->events, std::vector<std::string>{NSApplicationWillTerminateNotification});
  EXPECT_TRUE(delegate->onMainThread);
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(NSApplicationTest, SigtermAndSigintQuit) {
  NSApplication& app = NSApplication::sharedApplication();
  app.installTerminationSignals();
  app.installTerminationSignals();  // once only: one quit per signal
  // Sent to the process, as a user's kill or Ctrl-C is.
  for (int signal : {SIGTERM, SIGINT}) {
    ::kill(::getpid(), signal);
    app.run();
  }
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{NSApplicationWillTerminateNotification, NSApplicationWillTerminateNotification}));
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}

TEST_F(NSApplicationTest, ASignalTakenByAThreadThatDoesNotBlockItStillQuits) {
  NSApplication& app = NSApplication::sharedApplication();
  app.installTerminationSignals();
  // A thread that was running before the signals were blocked, as in a
  // process that started threads before the application's main.
  std::atomic<bool> done{false};
  std::atomic<bool> ready{false};
  std::thread early([&] {
    // A new thread inherits the signal mask of its creator, so this one unblocks SIGTERM to act
    // like a thread started earlier. Setting ready afterwards keeps the test from signalling too
    // soon.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    ready = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(velmo::test::eventually([&] { return ready.load(); }));
  // Should the signal be lost, the run loop is stopped after a while.
  auto waiting = std::make_shared<std::atomic<bool>>(true);
  // This block may fire after the test has returned, so it shares ownership of the flag. Whichever
  // side first swaps true for false wins, and the other then does nothing.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC), dispatch_get_main_queue(), [waiting] {
    if (waiting->exchange(false)) CFRunLoopStop(CFRunLoopGetMain());
  });
  ::pthread_kill(early.native_handle(), SIGTERM);
  app.run();
  // True only if the timer has not fired; the swap also disarms it.
  EXPECT_TRUE(waiting->exchange(false)) << "the signal did not quit the application";
  done = true;
  early.join();
  EXPECT_EQ(delegate->events, std::vector<std::string>{NSApplicationWillTerminateNotification});
  EXPECT_EQ(exits, std::vector<int>{0});
}

}  // namespace
