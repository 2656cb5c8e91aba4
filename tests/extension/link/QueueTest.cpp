#include "extension/link/Queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

std::vector<int> drain(Queue<int>& queue) {
  std::vector<int> out;
  while (auto element = queue.dequeue()) out.push_back(*element);
  return out;
}

TEST(Queue, GivesTheNewestFirst) {
  Queue<int> queue;
  EXPECT_TRUE(queue.isEmpty());
  for (int i : {1, 2, 3}) queue.enequeue(i);
  EXPECT_EQ(drain(queue), (std::vector<int>{3, 2, 1}));
  EXPECT_FALSE(queue.dequeue());

  queue.enequeue(1);
  queue.enequeue(2);
  EXPECT_EQ(queue.dequeue(), 2);
  queue.enequeue(3);
  EXPECT_EQ(queue.dequeue(), 3);
  EXPECT_EQ(queue.dequeue(), 1);
}

// Decided change: nine or more waiting used to be dropped all, the newest
// with them, and the tick got nothing.
TEST(Queue, NineOrMoreWaitingDropAllButTheNewestWhichIsGivenChangedFromDropAll) {
  Queue<int> eight;
  for (int i = 1; i <= 8; ++i) eight.enequeue(i);
  EXPECT_EQ(eight.dequeue(), 8);
  EXPECT_EQ(drain(eight), (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));

  Queue<int> nine;
  for (int i = 1; i <= 9; ++i) nine.enequeue(i);
  EXPECT_EQ(nine.dequeue(), 9);
  EXPECT_TRUE(nine.isEmpty());
  EXPECT_FALSE(nine.dequeue());
}

// A sender far faster than the tick (the reference sender's --max-rate gives
// some twenty payloads between two 60 Hz ticks): every tick shows the newest
// payload, never one older than a payload shown before.
TEST(Queue, ASenderFasterThanTheTickStillGivesEveryTickItsNewestPayload) {
  Queue<int> queue;
  int sent = 0;
  std::vector<int> shown;
  for (int tick = 0; tick < 50; ++tick) {
    const int burst = 9 + tick % 15;  // 9 to 23 between two ticks
    for (int i = 0; i < burst; ++i) queue.enequeue(sent++);
    auto taken = queue.dequeue();
    ASSERT_TRUE(taken) << "tick " << tick << " got nothing";
    shown.push_back(*taken);
    EXPECT_EQ(*taken, sent - 1) << "tick " << tick;
    EXPECT_TRUE(queue.isEmpty()) << "tick " << tick;
  }
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
}

// Decided change: the dequeue after the stop used to give nothing.
TEST(Queue, AConsumerThatStopsTakingHoldsNoMoreThanNineThenGetsTheNewestChangedFromDropAll) {
  Queue<std::shared_ptr<const int>> queue;
  std::vector<std::weak_ptr<const int>> added;
  for (int i = 0; i < 1000; ++i) {
    auto element = std::make_shared<const int>(i);
    added.push_back(element);
    queue.enequeue(std::move(element));
  }
  const auto held = std::count_if(added.begin(), added.end(), [](const auto& e) { return !e.expired(); });
  EXPECT_EQ(held, 9);
  EXPECT_FALSE(queue.isEmpty());
  EXPECT_EQ(*queue.dequeue().value(), 999) << "as with any nine or more waiting";
  EXPECT_TRUE(queue.isEmpty());
  for (const auto& element : added) EXPECT_TRUE(element.expired());
  queue.enequeue(std::make_shared<const int>(1000));
  EXPECT_EQ(*queue.dequeue().value(), 1000);
}

TEST(Queue, ClearEmptiesAndIsHarmlessWhenEmpty) {
  Queue<int> queue;
  queue.clear();
  EXPECT_TRUE(queue.isEmpty());
  queue.enequeue(1);
  queue.clear();
  EXPECT_TRUE(queue.isEmpty());
}

TEST(Queue, SharesElementsInsteadOfCopying) {
  Queue<std::shared_ptr<const std::vector<int>>> queue;
  auto payload = std::make_shared<const std::vector<int>>(1000, 7);
  queue.enequeue(payload);
  EXPECT_EQ(queue.dequeue()->get(), payload.get());
}

TEST(Queue, ProducerAndConsumerOnDifferentThreadsLoseNothingBelowTheDropRule) {
  Queue<int> queue;
  std::atomic<int> produced{0};
  std::atomic<int> consumedCount{0};
  std::vector<int> consumed;  // main thread only
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Never more than a few waiting, so nothing is dropped.
      while (produced.load() - consumedCount.load() > 4) std::this_thread::yield();
      queue.enequeue(i);
      produced.fetch_add(1);
    }
  });
  while (consumed.size() < 2000) {
    if (auto element = queue.dequeue()) {
      consumed.push_back(*element);
      consumedCount.fetch_add(1);
    }
  }
  producer.join();
  std::sort(consumed.begin(), consumed.end());
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(consumed[i], i);
}

}  // namespace
