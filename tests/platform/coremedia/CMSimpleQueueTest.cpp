#include "platform/coremedia/CMSimpleQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFString.h"

namespace {

// The number must not be zero: null is refused by enqueue, and from dequeue it means that the
// queue is empty.
const void* token(std::uintptr_t n) { return reinterpret_cast<const void*>(n); }

class SimpleQueue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CMSimpleQueueCreate(nullptr, 3, queue_.put()), 0); }
  CMSimpleQueueRef queue() { return queue_.get(); }

 private:
  cf::Ref<CMSimpleQueueRef> queue_;
};

TEST_F(SimpleQueue, FirstInFirstOutUpToItsCapacity) {
  EXPECT_EQ(CMSimpleQueueGetCapacity(queue()), 3);
  EXPECT_EQ(CMSimpleQueueDequeue(queue()), nullptr);
  for (std::uintptr_t i = 1; i <= 3; ++i) EXPECT_EQ(CMSimpleQueueEnqueue(queue(), token(i)), 0);
  EXPECT_EQ(CMSimpleQueueEnqueue(queue(), token(4)), kCMSimpleQueueError_QueueIsFull);
  EXPECT_EQ(CMSimpleQueueGetCount(queue()), 3);
  EXPECT_FLOAT_EQ(CMSimpleQueueGetFullness(queue()), 1.0f);
  // Taking out 1 frees one slot, so 5 fits. The refused 4 never entered, and the rest come out as
  // 2, 3, 5.
  EXPECT_EQ(CMSimpleQueueDequeue(queue()), token(1));
  EXPECT_EQ(CMSimpleQueueEnqueue(queue(), token(5)), 0) << "wraps around the ring";
  EXPECT_EQ(CMSimpleQueueDequeue(queue()), token(2));
  EXPECT_EQ(CMSimpleQueueDequeue(queue()), token(3));
  EXPECT_EQ(CMSimpleQueueDequeue(queue()), token(5));
  EXPECT_EQ(CMSimpleQueueDequeue(queue()), nullptr);
}

TEST_F(SimpleQueue, ReleaseAllHandsBackEveryReference) {
  cf::Ref<CFStringRef> first = cf::makeString("first");
  cf::Ref<CFStringRef> second = cf::makeString("second");
  // The queue takes over one reference of each, as a plug-in's buffer queue does.
  ASSERT_EQ(CMSimpleQueueEnqueue(queue(), CFRetain(first.get())), 0);
  ASSERT_EQ(CMSimpleQueueEnqueue(queue(), CFRetain(second.get())), 0);
  EXPECT_FLOAT_EQ(CMSimpleQueueGetFullness(queue()), 2.0f / 3.0f);
  // Each count goes from two back to one: the queue's reference is dropped and the local Ref keeps
  // its own.
  cm::releaseAll(queue());
  EXPECT_EQ(CMSimpleQueueGetCount(queue()), 0);
  EXPECT_EQ(CMSimpleQueueDequeue(queue()), nullptr);
  EXPECT_EQ(CFGetRetainCount(first.get()), 1);
  EXPECT_EQ(CFGetRetainCount(second.get()), 1);
  // Null is accepted and nothing happens.
  cm::releaseAll(nullptr);
}

TEST_F(SimpleQueue, BadArgumentsGiveTheirStatus) {
  EXPECT_EQ(CMSimpleQueueEnqueue(queue(), nullptr), kCMSimpleQueueError_RequiredParameterMissing);
  EXPECT_EQ(CMSimpleQueueEnqueue(nullptr, token(1)), kCMSimpleQueueError_RequiredParameterMissing);
  EXPECT_EQ(CMSimpleQueueGetCount(nullptr), 0);
  EXPECT_EQ(CMSimpleQueueDequeue(nullptr), nullptr);
  EXPECT_FLOAT_EQ(CMSimpleQueueGetFullness(nullptr), 0.0f);
  CMSimpleQueueRef out = reinterpret_cast<CMSimpleQueueRef>(&out);
  EXPECT_EQ(CMSimpleQueueCreate(nullptr, 0, &out), kCMSimpleQueueError_ParameterOutOfRange);
  EXPECT_EQ(out, nullptr);
  // Zero and negative capacities are both out of range, while a missing result pointer is reported
  // as a missing parameter.
  EXPECT_EQ(CMSimpleQueueCreate(nullptr, -1, &out), kCMSimpleQueueError_ParameterOutOfRange);
  EXPECT_EQ(CMSimpleQueueCreate(nullptr, 30, nullptr), kCMSimpleQueueError_RequiredParameterMissing);
}

TEST_F(SimpleQueue, ProducerAndConsumerOnTwoThreadsKeepOrder) {
  constexpr std::uintptr_t kItems = 20000;
  std::thread producer([&] {
    for (std::uintptr_t i = 1; i <= kItems;) {
      if (CMSimpleQueueEnqueue(queue(), token(i)) == 0)
        ++i;
      else
        std::this_thread::yield();
    }
  });
  std::vector<std::uintptr_t> seen;
  seen.reserve(kItems);
  while (seen.size() < kItems) {
    if (const void* e = CMSimpleQueueDequeue(queue()))
      seen.push_back(reinterpret_cast<std::uintptr_t>(e));
    else
      std::this_thread::yield();
  }
  producer.join();
  for (std::uintptr_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i + 1);
}

}  // namespace
