#include "platform/appkit/NSApplication.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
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
  for (int signal : {SIGTERM, SIGINT}) {
    ::raise(signal);
    app.run();
  }
  EXPECT_EQ(delegate->events, (std::vector<std::string>{NSApplicationWillTerminateNotification,
                                                          NSApplicationWillTerminateNotification}));
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}

}  // namespace
