#include "plugin/link/DataQueue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/os/log.h"

namespace {

NSDataRef payload(std::uint8_t tag) { return NSData::dataWithBytes(&tag, 1); }

TEST(DataQueue, FirstInFirstOutWithCountLines) {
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
  EXPECT_FALSE(queue.dequeue());
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "DrexVideoData: IN enqueue count 1", "DrexVideoData: IN enqueue count 2",
                             "DrexVideoData: IN enqueue count 3", "DrexVideoData: IN dequeue count 2",
                             "DrexVideoData: IN dequeue count 1", "DrexVideoData: IN dequeue count 0"}));
}

TEST(DataQueue, EightWaitingStillFlowNineAreAllDropped) {
  DataQueue eight;
  for (std::uint8_t i = 1; i <= 8; ++i) eight.enqueue(payload(i));
  EXPECT_EQ(eight.dequeue()->bytes()[0], 1);
  EXPECT_EQ(eight.count(), 7);

  DataQueue nine;
  for (std::uint8_t i = 1; i <= 9; ++i) nine.enqueue(payload(i));
  os::LogCapture log;
  EXPECT_FALSE(nine.dequeue());
  EXPECT_EQ(nine.count(), 0);
  EXPECT_FALSE(nine.dequeue());
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"DrexVideoData: IN dequeue skip logic 0"}));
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
  EXPECT_FALSE(queue.dequeue());
  EXPECT_EQ(queue.count(), 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"DrexVideoData: IN dequeue skip logic 0"}));
  queue.enqueue(payload(7));
  EXPECT_EQ(queue.dequeue()->bytes()[0], 7);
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
