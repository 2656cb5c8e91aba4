// TestClock::step: what falls due within the step has run when it returns.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/test/TestClock.h"

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kSecond = NSEC_PER_SEC;

std::uint64_t secondsSince(std::uint64_t start, std::uint64_t time) {
  return (time - start) / static_cast<std::uint64_t>(kSecond);
}

// Everything a step hands over, the blocks those post at once (on the same
// queue and on another) included, has run when the step returns: no wait
// and no sync with the queues here.
TEST(TestClockStep, ReturnsAfterTheDueBlocksAndWhatTheyPostedAtOnceHaveRun) {
  dispatch::TestClock clock;
  auto queue = dispatch_queue_create("test.step", DISPATCH_QUEUE_SERIAL);
  auto other = dispatch_queue_create("test.step.other", DISPATCH_QUEUE_SERIAL);
  std::mutex lock;
  std::vector<int> order;  // guarded by lock
  auto note = [&](int what) {
    std::lock_guard guard(lock);
    order.push_back(what);
  };
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * kSecond), queue, [&] {
    note(1);
    dispatch_async(queue, [&] {
      note(2);
      dispatch_async(other, [&] { note(3); });
    });
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [&] {
      std::this_thread::sleep_for(20ms);  // slower than the rest: the step still waits for it
      note(4);
    });
  });
  ASSERT_TRUE(clock.step(4999ms));
  {
    std::lock_guard guard(lock);
    EXPECT_TRUE(order.empty());
  }
  ASSERT_TRUE(clock.step(1ms));
  std::lock_guard guard(lock);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[3], 4);
}

// A retry every 5 s that reschedules itself from its queue, as a link does:
// one step of 20 s runs each retry at its own time, as real time would.
TEST(TestClockStep, RunsWorkScheduledByTheStepsOwnWorkAtItsOwnTime) {
  dispatch::TestClock clock;
  const std::uint64_t start = clock.now();
  auto queue = dispatch_queue_create("test.step.retry", DISPATCH_QUEUE_SERIAL);
  std::mutex lock;
  std::vector<std::uint64_t> attempts;  // seconds since start; guarded by lock
  std::function<void()> retry = [&] {
    std::lock_guard guard(lock);
    attempts.push_back(secondsSince(start, dispatch_time(DISPATCH_TIME_NOW, 0)));
    // The fifth is the last, so that nothing of this test is left waiting.
    if (attempts.size() < 5) dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * kSecond), queue, retry);
  };
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * kSecond), queue, retry);
  ASSERT_TRUE(clock.step(20s));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(attempts, (std::vector<std::uint64_t>{5, 10, 15, 20}));
  }
  EXPECT_EQ(secondsSince(start, clock.now()), 20u);
  EXPECT_EQ(clock.pendingCount(), 1u);  // the one at 25 s waits
  ASSERT_TRUE(clock.step(4s));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(attempts.size(), 4u);
  }
  ASSERT_TRUE(clock.step(1s));
  std::lock_guard guard(lock);
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{5, 10, 15, 20, 25}));
  EXPECT_EQ(clock.pendingCount(), 0u);
}

// On the main thread the step runs the main run loop itself: a block for the
// main queue and a run-loop timer on the main loop have run without a drain.
TEST(TestClockStep, OnTheMainThreadRunsWhatFallsDueOnTheMainRunLoop) {
  dispatch::TestClock clock;
  int afterRan = 0;
  int timerFired = 0;
  int postedByTimer = 0;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20 * kSecond), dispatch_get_main_queue(), [&] { ++afterRan; });
  CFRunLoopTimerRef timer =
      CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 5, 0, 0, 0,
                                      [&](CFRunLoopTimerRef) {
                                        ++timerFired;
                                        dispatch_async(dispatch_get_main_queue(), [&] { ++postedByTimer; });
                                      });
  CFRunLoopAddTimer(CFRunLoopGetMain(), timer, kCFRunLoopDefaultMode);
  ASSERT_TRUE(clock.step(5s));
  EXPECT_EQ(timerFired, 1);
  EXPECT_EQ(postedByTimer, 1);
  EXPECT_EQ(afterRan, 0);
  ASSERT_TRUE(clock.step(15s));
  EXPECT_EQ(afterRan, 1);
  CFRelease(timer);
}

// A run-loop timer on another thread's loop: the step waits for that thread
// to run it.
TEST(TestClockStep, WaitsForATimerOnAnotherThreadsRunLoop) {
  dispatch::TestClock clock;
  std::atomic<CFRunLoopRef> loop{nullptr};
  std::atomic<int> fired{0};
  std::thread runner([&] {
    loop = CFRunLoopGetCurrent();
    CFRunLoopRun();
  });
  while (loop.load() == nullptr) std::this_thread::yield();
  CFRunLoopTimerRef timer = CFRunLoopTimerCreateWithHandler(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 2, 2, 0,
                                                            0, [&](CFRunLoopTimerRef) { ++fired; });
  CFRunLoopAddTimer(loop.load(), timer, kCFRunLoopDefaultMode);
  ASSERT_TRUE(clock.step(1s));
  EXPECT_EQ(fired, 0);
  ASSERT_TRUE(clock.step(4s));
  EXPECT_EQ(fired, 2);  // at 2 s and 4 s; the one at 6 s waits
  CFRunLoopTimerInvalidate(timer);
  CFRelease(timer);
  CFRunLoopStop(loop.load());
  runner.join();
}

// A periodic timer source's fires within one step come as one handler call
// with their count, and that call has returned when the step does.
TEST(TestClockStep, MergesATimerSourcesFiresWithinTheStepIntoOneCallThatHasRun) {
  dispatch::TestClock clock;
  auto queue = dispatch_queue_create("test.step.timer", DISPATCH_QUEUE_SERIAL);
  std::atomic<unsigned long> ticks{0};
  std::atomic<int> calls{0};
  auto source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue);
  dispatch_source_set_event_handler(source, [&] {
    ticks += dispatch_source_get_data(source);
    calls += 1;
  });
  dispatch_source_set_timer(source, DISPATCH_TIME_NOW, kSecond / 60, 0);
  dispatch_resume(source);
  ASSERT_TRUE(clock.step(0ns));
  EXPECT_EQ(ticks, 1u);
  ASSERT_TRUE(clock.step(1s));
  EXPECT_EQ(ticks, 61u);
  EXPECT_EQ(calls, 2);
  dispatch_source_cancel(source);
}

// Work that does not end within the bound makes the step fail instead of
// hanging the test: a block that blocks, and one that posts itself forever.
TEST(TestClockStep, FailsWithinItsBoundWhenTheWorkDoesNotEnd) {
  dispatch::TestClock clock;
  auto queue = dispatch_queue_create("test.step.stuck", DISPATCH_QUEUE_SERIAL);
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;  // guarded by lock
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kSecond), queue, [&] {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return release; });
  });
  EXPECT_FALSE(clock.step(1s, 50ms));
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  dispatch_sync(queue, [] {});

  std::atomic<bool> stop{false};
  std::function<void()> spin = [&] {
    if (!stop) dispatch_async(queue, spin);
  };
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kSecond), queue, spin);
  EXPECT_FALSE(clock.step(1s, 50ms));
  stop = true;
  dispatch_sync(queue, [] {});
  EXPECT_TRUE(clock.step(0ns));  // nothing left behind
}

// Blocks posted outside a step are not the step's: it neither waits for a
// slow one nor lets posts of it join later steps.
TEST(TestClockStep, DoesNotWaitForWorkPostedOutsideIt) {
  dispatch::TestClock clock;
  auto queue = dispatch_queue_create("test.step.outside", DISPATCH_QUEUE_SERIAL);
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;  // guarded by lock
  dispatch_async(queue, [&] {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return release; });
  });
  EXPECT_TRUE(clock.step(1s, 5s));
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  dispatch_sync(queue, [] {});
}

}  // namespace
