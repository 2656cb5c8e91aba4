/*
 * Run loops are exercised through their owning threads: blocks and timers are queued on a loop,
 * then run when that thread drives the loop. The timer tests put a TestClock in place first, so
 * due times follow its steps instead of real waiting. Results come back through captured locals,
 * which therefore have to outlive the callbacks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/dispatch/test/TestClock.h"

using namespace std::chrono_literals;

namespace {

TEST(RunLoop, EachThreadHasItsOwnLoopAndTheMainOneIsShared) {
  CFRunLoopRef here = CFRunLoopGetCurrent();
  EXPECT_EQ(here, CFRunLoopGetMain());  // tests run on the main thread
  CFRunLoopRef other = nullptr;
  CFRunLoopRef mainSeenThere = nullptr;
  std::thread([&] {
    other = CFRunLoopGetCurrent();
    mainSeenThere = CFRunLoopGetMain();
  }).join();
  EXPECT_NE(other, here);
  EXPECT_EQ(mainSeenThere, here);
}

TEST(RunLoop, PerformedBlocksRunInOrderAndStopEndsRun) {
  std::vector<int> order;
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [&] { order.push_back(1); });
  CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [&] {
    order.push_back(2);
    CFRunLoopStop(loop);
  });
  // Queued before the run starts, but the stop in block 2 ends the run first, so this block stays
  // queued for the next one.
  CFRunLoopPerformBlock(loop, kCFRunLoopDefaultMode, [&] { order.push_back(3); });
  CFRunLoopRun();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // With a zero timeout and return-after-one set, this pass runs the leftover block 3 and reports
  // it as handled; the next call finds nothing and times out.
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
}

TEST(RunLoop, TimersFireOnTheLoopTheyWereAddedToAtTestClockTimes) {
  dispatch::TestClock clock;
  std::atomic<int> fired{0};
  std::thread::id firedOn;
  std::atomic<bool> quit{false};
  CFRunLoopRef workerLoop = nullptr;
  std::atomic<bool> ready{false};
  std::thread worker([&] {
    workerLoop = CFRunLoopGetCurrent();
    CFRunLoopTimerRef timer =
        CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + 5.0, 0, 0, 0, [&](CFRunLoopTimerRef) {
          firedOn = std::this_thread::get_id();
          fired += 1;
        });
    CFRunLoopAddTimer(workerLoop, timer, kCFRunLoopDefaultMode);
    CFRelease(timer);  // the run loop keeps it until it fires
    // Set only after the timer is added, so the first step cannot move the clock before the 5 s
    // due time is taken.
    ready = true;
    while (!quit) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  // Read before join(), which resets the thread object's id.
  const auto workerId = worker.get_id();
  ASSERT_TRUE(clock.step(4999ms));
  EXPECT_EQ(fired, 0);
  ASSERT_TRUE(clock.step(1ms));  // waits for the worker's loop to run the fire
  // An interval of 0 means no repeat, so another minute must add no fire.
  ASSERT_TRUE(clock.step(60s));
  quit = true;
  worker.join();
  EXPECT_EQ(fired, 1);  // one-shot
  EXPECT_EQ(firedOn, workerId);
}

TEST(RunLoop, InvalidatedTimerNeverFiresAndIsReleased) {
  dispatch::TestClock clock;
  // Baseline taken before the timer exists; creating, adding, invalidating and releasing it must
  // bring the count back here.
  const long live = cf::liveObjectCount();
  bool fired = false;
  CFRunLoopTimerRef timer = CFRunLoopTimerCreateWithHandler(nullptr, CFAbsoluteTimeGetCurrent() + 1.0, 0, 0, 0,
                                                            [&](CFRunLoopTimerRef) { fired = true; });
  CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
  CFRunLoopTimerInvalidate(timer);
  EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
  CFRelease(timer);
  clock.advance(2s);
  CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
  EXPECT_FALSE(fired);
  EXPECT_EQ(cf::liveObjectCount(), live);
}

}  // namespace
