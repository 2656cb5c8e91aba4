/*
 * Checks a bounded queue of outgoing samples that discards its oldest entry when full. Samples are
 * told apart by their sequence numbers.
 */
#include "platform/coremediaio/service/SampleOutbox.h"

#include <gtest/gtest.h>

namespace cmio {
namespace {

std::shared_ptr<const OutgoingSample> sample(std::uint64_t sequence) {
  auto s = std::make_shared<OutgoingSample>();
  s->sample.sequenceNumber = sequence;
  return s;
}

TEST(SampleOutboxTest, FullOutboxDropsTheOldestAndCountsIt) {
  SampleOutbox outbox(3);
  EXPECT_FALSE(outbox.push(sample(1)));
  EXPECT_FALSE(outbox.push(sample(2)));
  EXPECT_FALSE(outbox.push(sample(3)));
  // push() answers true when it had to discard one. With room for three, samples 4 and 5 push out
  // 1 and 2, leaving 3 in front.
  EXPECT_TRUE(outbox.push(sample(4)));
  EXPECT_TRUE(outbox.push(sample(5)));
  EXPECT_EQ(outbox.size(), 3u);
  EXPECT_EQ(outbox.dropped(), 2u);
  EXPECT_EQ(outbox.front()->sample.sequenceNumber, 3u);
}

TEST(SampleOutboxTest, PopRemovesOnlyTheSampleThatWasSent) {
  SampleOutbox outbox(2);
  outbox.push(sample(1));
  outbox.push(sample(2));
  const auto sending = outbox.front();
  outbox.push(sample(3));  // drops 1 while it is being sent
  // Sample 1 is already gone and 2 is in front, so popIf() must remove nothing.
  outbox.popIf(sending);
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox.front()->sample.sequenceNumber, 2u);
  outbox.popIf(outbox.front());
  EXPECT_EQ(outbox.front()->sample.sequenceNumber, 3u);
  outbox.clear();
  EXPECT_EQ(outbox.front(), nullptr);
  // A capacity of zero is raised to one.
  EXPECT_EQ(SampleOutbox(0).capacity(), 1u);
}

}  // namespace
}  // namespace cmio
