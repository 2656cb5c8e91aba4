#include "plugin/link/DataQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/FrameSelection.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"

namespace {

// One byte holds 0 to 255, so tests that count higher compare the tag modulo 256.
NSDataRef payload(std::uint8_t tag) { return NSData::dataWithBytes(&tag, 1); }

// Decided change: each dequeue used to give the newest and drop the older.
TEST(DataQueue, DequeueGivesTheOldestWithCountLinesChangedFromNewestOnly) {
  os::LogCapture log;
  DataQueue queue;
  EXPECT_EQ(queue.count(), 0);
  for (std::uint8_t tag : {1, 2, 3}) queue.enqueue(payload(tag));
  EXPECT_EQ(queue.count(), 3);
  for (std::uint8_t tag : {1, 2, 3}) {
    auto taken = queue.dequeue();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bytes()[0], tag);
  }
  EXPECT_EQ(queue.count(), 0);
  EXPECT_FALSE(queue.dequeue());
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"DrexVideoData: IN enqueue count 1", "DrexVideoData: IN enqueue count 2",
                                      "DrexVideoData: IN enqueue count 3", "DrexVideoData: IN dequeue count 2",
                                      "DrexVideoData: IN dequeue count 1", "DrexVideoData: IN dequeue count 0"}));
}

// Decided change: nine or more waiting used to be skipped all (the landed
// queue gave the newest of them). A tick now shows a burst of up to four
// whole; of more, it starts from the newest four and logs the skip.
TEST(DataQueue, ATickThatFindsMoreThanABurstSkipsTheOldestChangedFromSkipAll) {
  struct Case {
    int enqueued;
    int shown;  // tag of the payload the tick takes
    std::int32_t left;
    const char* line;
  };
  for (const Case& c :
       {Case{4, 1, 3, "DrexVideoData: IN dequeue count 3"}, Case{9, 6, 3, "DrexVideoData: IN dequeue skip logic 3"},
        Case{200, 197, 3, "DrexVideoData: IN dequeue skip logic 3"}}) {
    DataQueue queue;
    FrameSelection selection;
    for (int i = 1; i <= c.enqueued; ++i) queue.enqueue(payload(static_cast<std::uint8_t>(i)));
    os::LogCapture log;
    auto taken = queue.dequeue(selection);
    ASSERT_TRUE(taken) << c.enqueued;
    EXPECT_EQ(taken->bytes()[0], static_cast<std::uint8_t>(c.shown)) << c.enqueued;
    EXPECT_EQ(queue.count(), c.left) << c.enqueued;
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line}) << c.enqueued;
  }
}

// A flood of payloads within a second writes a burst of enqueue lines and
// then counts the rest, told before the next line a second later.
TEST(DataQueue, AFloodOfPayloadsWritesABurstOfEnqueueLinesThenCountsTheRest) {
  dispatch::TestClock clock;
  os::LogCapture log;
  DataQueue queue;
  for (int i = 0; i < 1000; ++i) queue.enqueue(payload(static_cast<std::uint8_t>(i)));
  // The clock stands still through the loop, so the 1000 enqueues fall in one instant and only the
  // burst, counts 1 to 100, is written.
  EXPECT_EQ(log.texts().size(), velmo::LogRepeatLimiter::kDefaultBurst);
  EXPECT_EQ(log.texts().back(), "DrexVideoData: IN enqueue count 100");
  clock.advance(std::chrono::seconds(1));
  queue.enqueue(payload(0));
  const auto texts = log.texts();
  // Two lines more than the burst: the note on the 1000 - 100 = 900 held back, then the line of
  // the new enqueue.
  ASSERT_EQ(texts.size(), velmo::LogRepeatLimiter::kDefaultBurst + 2);
  EXPECT_EQ(texts[texts.size() - 2], "DrexVideoData: IN enqueue count (900 more held back)");
  EXPECT_EQ(texts.back(), "DrexVideoData: IN enqueue count 1001");
}

TEST(DataQueue, APumpThatStopsTakingHoldsNoMoreThanNineButCountsThemAll) {
  DataQueue queue;
  std::vector<std::weak_ptr<const NSData>> added;
  for (int i = 0; i < 300; ++i) {
    NSDataRef p = payload(static_cast<std::uint8_t>(i));
    added.push_back(p);
    queue.enqueue(std::move(p));
  }
  const auto held = std::count_if(added.begin(), added.end(), [](const auto& p) { return !p.expired(); });
  EXPECT_EQ(held, 9);
  EXPECT_EQ(queue.count(), 300);
  os::LogCapture log;
  auto taken = queue.dequeue();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->bytes()[0], static_cast<std::uint8_t>(291));  // the oldest held
  EXPECT_EQ(queue.count(), 8);
  taken.reset();
  queue.clear();
  EXPECT_TRUE(std::all_of(added.begin(), added.end(), [](const auto& p) { return p.expired(); }));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"DrexVideoData: IN dequeue count 8"}));
  queue.enqueue(payload(7));
  EXPECT_EQ(queue.dequeue()->bytes()[0], 7);
}

TEST(DataQueue, EachEnqueueStampsItsTimeOnTheDispatchClock) {
  dispatch::TestClock clock;
  DataQueue queue;
  EXPECT_EQ(queue.lastEnqueueTime(), 0u);
  clock.advance(std::chrono::milliseconds(5));
  queue.enqueue(payload(1));
  EXPECT_EQ(queue.lastEnqueueTime(), clock.now());
  clock.advance(std::chrono::milliseconds(7));
  queue.enqueue(payload(2));
  EXPECT_EQ(queue.lastEnqueueTime(), clock.now());
  queue.dequeue();
  EXPECT_EQ(queue.lastEnqueueTime(), clock.now());  // taking is no arrival
}

TEST(DataQueue, ClearOnEmptyLeavesCountZeroAndLogsNothing) {
  os::LogCapture log;
  DataQueue queue;
  queue.clear();
  EXPECT_EQ(queue.count(), 0);
  queue.enqueue(payload(1));
  queue.clear();
  EXPECT_EQ(queue.count(), 0);
  EXPECT_EQ(log.texts().size(), 1u);  // the enqueue line only
}

}  // namespace
