#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/dispatch/test/TestClock.h"
#include "tests/support/Eventually.h"

using namespace std::chrono_literals;

namespace {

using velmo::test::drainMainQueue;
using velmo::test::eventually;

TEST(DispatchQueue, SerialQueueRunsBlocksOneAtATimeInOrder) {
  auto queue = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    dispatch_async(queue, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard guard(lock);
        order.push_back(i);
      }
      inside.fetch_sub(1);
    });
  }
  dispatch_sync(queue, [] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(DispatchQueue, SyncRunsOnTheCallingThreadAfterQueuedWorkWithTheQueueCurrent) {
  auto queue = dispatch_queue_create("test.sync", DISPATCH_QUEUE_SERIAL);
  std::atomic<bool> earlierDone{false};
  dispatch_async(queue, [&] {
    std::this_thread::sleep_for(20ms);
    earlierDone = true;
  });
  std::thread::id ranOn;
  const char* label = nullptr;
  bool sawEarlier = false;
  dispatch_sync(queue, [&] {
    ranOn = std::this_thread::get_id();
    label = dispatch_queue_get_label(nullptr);
    sawEarlier = earlierDone;
  });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_STREQ(label, "test.sync");
  EXPECT_TRUE(sawEarlier);
  EXPECT_EQ(dispatch::currentQueue(), nullptr);
}

// What a strict timer's fire uses to run its handler on the waiter thread:
// only an idle serial queue runs it, as its own block, and what is queued
// meanwhile runs after it, in order.
TEST(DispatchQueue, RunIfIdleRunsHereOnlyOnAnIdleSerialQueueAndWhatCameMeanwhileRunsAfter) {
  auto queue = dispatch_queue_create("test.idle", DISPATCH_QUEUE_SERIAL);
  std::vector<int> order;  // touched only by blocks of `queue`
  const char* label = nullptr;
  std::thread::id ranOn;
  EXPECT_TRUE(dispatch::runIfIdle(queue, [&] {
    ranOn = std::this_thread::get_id();
    label = dispatch_queue_get_label(nullptr);
    dispatch_async(queue, [&] { order.push_back(2); });
    order.push_back(1);
  }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_STREQ(label, "test.idle");
  EXPECT_EQ(dispatch::currentQueue(), nullptr);
  dispatch_sync(queue, [&] { order.push_back(3); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  std::mutex lock;
  std::condition_variable changed;
  bool started = false, release = false;
  dispatch_async(queue, [&] {
    std::unique_lock guard(lock);
    started = true;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return started; });
  }
  bool ran = false;
  EXPECT_FALSE(dispatch::runIfIdle(queue, [&] { ran = true; }));
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  dispatch_sync(queue, [] {});
  EXPECT_FALSE(ran);

  EXPECT_FALSE(dispatch::runIfIdle(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(DispatchQueue, GlobalQueuesRunConcurrentlyAndKeepTheirQualityOfService) {
  auto global = dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
  EXPECT_EQ(global, dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
  EXPECT_EQ(dispatch_queue_get_qos_class(global, nullptr), QOS_CLASS_DEFAULT);
  // Two blocks that each wait for the other can only finish when they overlap.
  std::atomic<int> arrived{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    dispatch_async(global, [&] {
      arrived.fetch_add(1);
      if (eventually([&] { return arrived.load() == 2; })) finished.fetch_add(1);
    });
  }
  EXPECT_TRUE(eventually([&] { return finished.load() == 2; }));
  auto attr = dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_USER_INTERACTIVE, 0);
  auto timerQueue = dispatch_queue_create("timerQueue", attr);
  EXPECT_EQ(dispatch_queue_get_qos_class(timerQueue, nullptr), QOS_CLASS_USER_INTERACTIVE);
}

TEST(DispatchQueue, MainQueueRunsOnTheMainThreadsRunLoop) {
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  std::thread([&] {
    dispatch_async(dispatch_get_main_queue(), [&] {
      ranOn = std::this_thread::get_id();
      ran = true;
    });
  }).join();
  EXPECT_FALSE(ran);  // nothing runs it until the main thread runs its loop
  drainMainQueue();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(DispatchAfter, WaitsForTheTestClock) {
  dispatch::TestClock clock;
  std::atomic<int> fired{0};
  auto queue = dispatch_queue_create("test.after", DISPATCH_QUEUE_SERIAL);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC), queue, [&] { fired = 5; });
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), queue, [&] { fired = 2; });
  clock.advance(1999ms);
  dispatch_sync(queue, [] {});
  EXPECT_EQ(fired, 0);
  ASSERT_TRUE(clock.step(1ms));
  EXPECT_EQ(fired, 2);
  ASSERT_TRUE(clock.step(3s));
  EXPECT_EQ(fired, 5);
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(DispatchAfter, ToTheMainQueueRunsWhenTheMainLoopRuns) {
  dispatch::TestClock clock;
  bool fired = false;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_SEC), dispatch_get_main_queue(), [&] { fired = true; });
  clock.advance(19s);
  drainMainQueue();
  EXPECT_FALSE(fired);
  clock.advance(1s);
  drainMainQueue();
  EXPECT_TRUE(fired);
}

class TimerSource : public ::testing::Test {
 protected:
  dispatch::TestClock clock;
  dispatch_queue_t queue = dispatch_queue_create("test.timer", DISPATCH_QUEUE_SERIAL);
  std::atomic<unsigned long> ticks{0};  // fires seen, merged ones counted
  std::atomic<int> calls{0};
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue);

  void SetUp() override {
    dispatch_source_set_event_handler(source, [this] {
      ticks += dispatch_source_get_data(source);
      calls += 1;
    });
    dispatch_source_set_timer(source, DISPATCH_TIME_NOW, NSEC_PER_SEC / 60, 0);
  }
  void TearDown() override { dispatch_source_cancel(source); }
  void settle() {
    dispatch_sync(queue, [] {});
  }
  void step(int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(std::chrono::nanoseconds(NSEC_PER_SEC / 60));
      settle();
    }
  }
};

TEST_F(TimerSource, IsInactiveUntilResumedThenFiresImmediatelyAndEveryInterval) {
  step(3);
  EXPECT_EQ(ticks, 0u);
  dispatch_resume(source);
  clock.advance(0ns);
  settle();
  EXPECT_EQ(ticks, 1u);  // first tick at the start time
  step(60);
  EXPECT_EQ(ticks, 61u);
  EXPECT_EQ(calls, 61);
}

TEST_F(TimerSource, SuspensionsAreCountedAndMissedFiresMergeIntoOneCall) {
  dispatch_resume(source);
  clock.advance(0ns);
  settle();
  dispatch_suspend(source);
  dispatch_suspend(source);
  step(3);
  dispatch_resume(source);
  settle();
  EXPECT_EQ(ticks, 1u);  // still suspended once
  dispatch_resume(source);
  settle();  // the resume queued the merged call before this
  EXPECT_EQ(ticks, 4u);
  EXPECT_EQ(calls, 2);
}

TEST_F(TimerSource, CancelStopsFiringAndRunsTheCancelHandlerOnce) {
  std::atomic<int> cancelled{0};
  dispatch_source_set_cancel_handler(source, [&] { cancelled += 1; });
  dispatch_resume(source);
  step(2);
  const unsigned long before = ticks;
  dispatch_source_cancel(source);
  dispatch_source_cancel(source);
  step(10);
  EXPECT_EQ(ticks, before);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(dispatch_source_testcancel(source), 1);
  EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(TimerSource, DeadlinesStayOnTheStartGridWhateverTheStepsOfTime) {
  dispatch_resume(source);
  // Uneven steps adding up to one second: fires stay at start + n/60 s, so
  // exactly 61 of them fall in [0 s, 1 s], merged or not.
  const std::chrono::nanoseconds steps[] = {7ms, 23ms, 1ms, 100ms, 369ms, 500ms};
  for (auto step : steps) ASSERT_TRUE(clock.step(step));
  EXPECT_EQ(ticks, 61u);
  EXPECT_LT(calls, 61);  // the long steps merged several fires into one call
}

}  // namespace

// A handler that is still running when its timer fires again, on a queue
// that would run the two at once: the fires wait for it and come as one call.
TEST(TimerSourceOnAConcurrentQueue, NeverRunsItsHandlerTwiceAtOnceAndMergesTheFiresThatCameMeanwhile) {
  dispatch::TestClock clock;
  auto queue = dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
  auto source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;           // guarded by lock
  int calls = 0;            // guarded by lock
  unsigned long fires = 0;  // guarded by lock
  bool overlapped = false;  // guarded by lock
  bool release = false;     // guarded by lock
  dispatch_source_set_event_handler(source, [&] {
    std::unique_lock guard(lock);
    if (inside > 0) overlapped = true;
    ++inside;
    ++calls;
    fires += dispatch_source_get_data(source);
    changed.notify_all();
    // The first call holds on until the test lets it go (or a second call
    // has come in beside it).
    if (calls == 1) changed.wait(guard, [&] { return release || overlapped; });
    --inside;
    changed.notify_all();
  });
  dispatch_source_set_timer(source, DISPATCH_TIME_NOW, NSEC_PER_SEC, 0);
  dispatch_resume(source);
  clock.advance(0ns);
  auto waitFor = [&](auto pred) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, pred);
  };
  ASSERT_TRUE(waitFor([&] { return calls == 1; }));
  clock.advance(1s);
  clock.advance(1s);
  // Blocks posted to the queue after those fires are taken after any call
  // they queued: once a chain of them has run, such a call has been started.
  std::atomic<int> hops{0};
  std::function<void()> hop = [&] {
    if (hops.fetch_add(1) < 8) dispatch_async(queue, hop);
  };
  dispatch_async(queue, hop);
  EXPECT_TRUE(eventually([&] { return hops.load() > 8; }));
  {
    std::lock_guard guard(lock);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(waitFor([&] { return calls == 2 && inside == 0; }));
  {
    std::lock_guard guard(lock);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(fires, 3u);  // the second call carries both fires
  }
  // One step of the test clock over three deadlines: one call, three fires.
  clock.advance(3s);
  ASSERT_TRUE(waitFor([&] { return calls == 3 && inside == 0; }));
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(fires, 6u);
    EXPECT_FALSE(overlapped);
  }
  dispatch_source_cancel(source);
}
