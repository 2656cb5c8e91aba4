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

// Decided change: elements used to come newest first.
TEST(Queue, GivesTheOldestFirstChangedFromNewestFirst) {
  Queue<int> queue;
  EXPECT_TRUE(queue.isEmpty());
  for (int i : {1, 2, 3}) queue.enequeue(i);
  EXPECT_EQ(drain(queue), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(queue.dequeue());

  queue.enequeue(1);
  queue.enequeue(2);
  EXPECT_EQ(queue.dequeue(), 1);
  queue.enequeue(3);
  EXPECT_EQ(queue.dequeue(), 2);
  EXPECT_EQ(queue.dequeue(), 3);
}

// Decided change: nine or more waiting used to be dropped all, the newest
// with them, and the tick got nothing.
TEST(Queue, HoldsTheNewestNineOldestFirstChangedFromDropAll) {
  Queue<int> eight;
  for (int i = 1; i <= 8; ++i) eight.enequeue(i);
  EXPECT_EQ(drain(eight), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));

  Queue<int> ten;
  for (int i = 1; i <= 10; ++i) ten.enequeue(i);
  EXPECT_EQ(drain(ten), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// What a frame tick takes: a burst whole, in order; a sender far faster than
// the tick (the reference sender's --max-rate gives some twenty payloads
// between two 60 Hz ticks) a payload every tick, in order, the newest once
// the last ticks told the selection how fast it is.
TEST(Queue, ATickTakesABurstInOrderAndAFloodsNewest) {
  Queue<int> queue;
  FrameSelection selection;
  for (int i : {1, 2, 3}) queue.enequeue(i);
  std::vector<int> shown;
  for (int tick = 0; tick < 4; ++tick) {
    if (auto taken = queue.dequeue(selection)) shown.push_back(*taken);
  }
  EXPECT_EQ(shown, (std::vector<int>{1, 2, 3}));

  int sent = 100;
  shown.clear();
  for (int tick = 0; tick < 50; ++tick) {
    const int burst = 9 + tick % 15;  // 9 to 23 between two ticks
    for (int i = 0; i < burst; ++i) queue.enequeue(sent++);
    auto taken = queue.dequeue(selection);
    ASSERT_TRUE(taken) << "tick " << tick << " got nothing";
    shown.push_back(*taken);
    if (tick >= static_cast<int>(FrameSelection::kWindow)) {
      EXPECT_EQ(*taken, sent - 1) << "tick " << tick;
    } else {
      EXPECT_GE(*taken, sent - static_cast<int>(FrameSelection::kMaxWaiting)) << "tick " << tick;
    }
  }
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
}

// Decided change: the dequeue after the stop used to give nothing.
TEST(Queue, AConsumerThatStopsTakingHoldsNoMoreThanNineThenGetsThemOldestFirstChangedFromDropAll) {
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
  EXPECT_EQ(*queue.dequeue().value(), 991);
  EXPECT_EQ(*queue.dequeueNewest().value(), 999);
  queue.clear();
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
