// When a tick's payload count tells that its frame is late.

#include "plugin/Stream/PayloadsPerTick.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
  const char* name;
  std::vector<std::int32_t> found;  // by the ticks before
  std::int32_t waiting;             // at the tick now due
  bool isShort;
};

class PayloadsPerTickCases : public ::testing::TestWithParam<Case> {};

TEST_P(PayloadsPerTickCases, TellsALateFrameOnlyFromASteadyCountOfTwoOrMore) {
  const Case& c = GetParam();
  PayloadsPerTick counts;
  for (std::int32_t n : c.found) counts.tickFound(n);
  EXPECT_EQ(counts.isShort(c.waiting), c.isShort);
}

INSTANTIATE_TEST_SUITE_P(Counts, PayloadsPerTickCases,
                         ::testing::Values(Case{"twiceTheRateOneWaits", {2, 2, 2, 2}, 1, true},
                                           Case{"twiceTheRateBothWait", {2, 2, 2, 2}, 2, false},
                                           Case{"twiceTheRateMoreWait", {2, 2, 2, 2}, 3, false},
                                           // None waiting is the 30 fps case, left to the phase.
                                           Case{"twiceTheRateNoneWaits", {2, 2, 2, 2}, 0, false},
                                           Case{"thriceTheRateTwoWait", {3, 3, 3, 3}, 2, true},
                                           Case{"theTickRateNoneWaits", {1, 1, 1, 1}, 0, false},
                                           Case{"tooFewTicksYet", {2, 2, 2}, 1, false},
                                           // Another rate (45 fps), or a sender that changed.
                                           Case{"countsThatDiffer", {1, 2, 1, 2}, 1, false},
                                           Case{"justSlowedDown", {2, 2, 2, 1}, 1, false},
                                           // Only the last few ticks count.
                                           Case{"steadySinceAChange", {1, 3, 2, 2, 2, 2}, 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PayloadsPerTick, ClearForgetsTheCounts) {
  PayloadsPerTick counts;
  for (int i = 0; i < 4; ++i) counts.tickFound(2);
  ASSERT_TRUE(counts.isShort(1));
  counts.clear();
  EXPECT_FALSE(counts.isShort(1));
  for (int i = 0; i < 3; ++i) counts.tickFound(2);
  EXPECT_FALSE(counts.isShort(1));
  counts.tickFound(2);
  EXPECT_TRUE(counts.isShort(1));
}

}  // namespace
