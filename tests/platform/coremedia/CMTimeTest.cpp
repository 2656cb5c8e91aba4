#include "platform/coremedia/CMTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "platform/coremedia/CMClock.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/mach/mach_time.h"

namespace {

// CMTime packs its 64-bit fields at 4-byte alignment, so tests read them by
// value (unary +) rather than binding references to them.
//
// The layouts must match the home platform's 4-byte packing, since these
// structs cross the plug-in's C boundary.
TEST(CMTimeLayout, MatchesFourBytePacking) {
  // The fields take 8 + 4 + 4 + 8 = 24 bytes, which natural alignment would give as well; the
  // alignment of 4 checked next is what shows the packing.
  EXPECT_EQ(sizeof(CMTime), 24u);
  EXPECT_EQ(alignof(CMTime), 4u);
  EXPECT_EQ(offsetof(CMTime, value), 0u);
  EXPECT_EQ(offsetof(CMTime, timescale), 8u);
  EXPECT_EQ(offsetof(CMTime, flags), 12u);
  EXPECT_EQ(offsetof(CMTime, epoch), 16u);
  // Three times of 24 bytes each, so they start at 0, 24 and 48 with no padding between them.
  EXPECT_EQ(sizeof(CMSampleTimingInfo), 72u);
  EXPECT_EQ(alignof(CMSampleTimingInfo), 4u);
  EXPECT_EQ(offsetof(CMSampleTimingInfo, duration), 0u);
  EXPECT_EQ(offsetof(CMSampleTimingInfo, presentationTimeStamp), 24u);
  EXPECT_EQ(offsetof(CMSampleTimingInfo, decodeTimeStamp), 48u);
}

TEST(CMTime, MakeAndConstants) {
  const CMTime t = CMTimeMake(1, 60);
  EXPECT_TRUE(CMTIME_IS_VALID(t));
  EXPECT_TRUE(CMTIME_IS_NUMERIC(t));
  EXPECT_EQ(+t.value, 1);
  EXPECT_EQ(t.timescale, 60);
  EXPECT_EQ(t.flags, kCMTimeFlags_Valid);
  EXPECT_EQ(+t.epoch, 0);
  // A timescale of zero or below makes the result invalid; nothing is thrown or reported
  // otherwise.
  EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMake(1, 0)));
  EXPECT_FALSE(CMTIME_IS_VALID(CMTimeMake(1, -5)));
  // Invalid is all zero: a zero-filled timing record is invalid.
  EXPECT_EQ(kCMTimeInvalid.value | kCMTimeInvalid.timescale | kCMTimeInvalid.flags | kCMTimeInvalid.epoch, 0);
  EXPECT_TRUE(CMTIME_IS_NUMERIC(kCMTimeZero));
  EXPECT_TRUE(CMTIME_IS_POSITIVE_INFINITY(kCMTimePositiveInfinity));
  EXPECT_FALSE(CMTIME_IS_NUMERIC(kCMTimeIndefinite));
  EXPECT_DOUBLE_EQ(CMTimeGetSeconds(t), 1.0 / 60.0);
  // NaN is not equal even to itself, so it needs isnan and not a comparison.
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeIndefinite)));
  EXPECT_EQ(CMTimeGetSeconds(kCMTimeNegativeInfinity), -std::numeric_limits<double>::infinity());
}

// One row of the addition table. The name becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores.
struct ArithmeticCase {
  const char* name;
  CMTime lhs;
  CMTime rhs;
  CMTime expected;
};

class CMTimeArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(CMTimeArithmetic, GivesTheExpectedTime) {
  const ArithmeticCase& c = GetParam();
  // The fields are compared one by one because a compare of times would take 6/120 for 3/60 and
  // would not show a missing rounding flag.
  const CMTime r = CMTimeAdd(c.lhs, c.rhs);
  EXPECT_EQ(+r.value, +c.expected.value);
  EXPECT_EQ(r.timescale, c.expected.timescale);
  EXPECT_EQ(r.flags, c.expected.flags);
  EXPECT_EQ(+r.epoch, +c.expected.epoch);
}

constexpr CMTime T(CMTimeValue v, CMTimeScale s) { return {v, s, kCMTimeFlags_Valid, 0}; }
constexpr CMTime rounded(CMTimeValue v, CMTimeScale s) {
  return {v, s, kCMTimeFlags_Valid | kCMTimeFlags_HasBeenRounded, 0};
}
constexpr CMTimeValue kMax = std::numeric_limits<CMTimeValue>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, CMTimeArithmetic,
    ::testing::Values(
        ArithmeticCase{"same_scale", T(100, 3000), T(200, 3000), T(300, 3000)},
        ArithmeticCase{"common_multiple", T(1, 30), T(1, 60), T(3, 60)},
        ArithmeticCase{"base_plus_offset", T(5000, 3000), T(100 * 7, 3000), T(5700, 3000)},
        ArithmeticCase{"scale_past_max_rounds", T(1, 0x7FFFFFFF), T(1, 0x7FFFFFFE), rounded(2, 0x7FFFFFFF)},
        ArithmeticCase{"overflow_to_infinity", T(kMax, 1), T(1, 1), kCMTimePositiveInfinity},
        ArithmeticCase{"invalid_operand", kCMTimeInvalid, T(1, 1), kCMTimeInvalid},
        ArithmeticCase{"opposite_infinities", kCMTimePositiveInfinity, kCMTimeNegativeInfinity, kCMTimeInvalid},
        ArithmeticCase{"infinity_absorbs", kCMTimeNegativeInfinity, T(5, 1), kCMTimeNegativeInfinity},
        ArithmeticCase{"indefinite_absorbs", T(5, 1), kCMTimeIndefinite, kCMTimeIndefinite},
        ArithmeticCase{"different_epochs", CMTimeMakeWithEpoch(1, 1, 0), CMTimeMakeWithEpoch(1, 1, 1), kCMTimeInvalid},
        ArithmeticCase{"malformed_zero_timescale", CMTime{1, 0, kCMTimeFlags_Valid, 0}, T(1, 1), kCMTimeInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CMTime, CompareOrdersNumericAndSpecialTimes) {
  EXPECT_EQ(CMTimeCompare(T(1, 30), T(2, 60)), 0);
  EXPECT_EQ(CMTimeCompare(T(1, 30), T(3, 60)), -1);
  // The smaller time is the more negative one: -1/2 lies before -1/3.
  EXPECT_EQ(CMTimeCompare(T(-1, 2), T(-1, 3)), -1);
  EXPECT_EQ(CMTimeCompare(CMTimeMakeWithEpoch(5, 1, 0), CMTimeMakeWithEpoch(1, 1, 1)), -1) << "epoch first";
  // -inf < numeric < +inf < indefinite < invalid; invalid equals invalid.
  const CMTime ordered[] = {kCMTimeNegativeInfinity, T(kMax, 1), kCMTimePositiveInfinity, kCMTimeIndefinite,
                            kCMTimeInvalid};
  // Each neighbouring pair is compared both ways, so the two results must also agree with each
  // other.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_EQ(CMTimeCompare(ordered[i], ordered[i + 1]), -1) << i;
    EXPECT_EQ(CMTimeCompare(ordered[i + 1], ordered[i]), 1) << i;
  }
  EXPECT_EQ(CMTimeCompare(kCMTimeInvalid, kCMTimeInvalid), 0);
  EXPECT_TRUE(CMTIME_COMPARE_INLINE(T(1, 60), <, T(1, 30)));
}

TEST(CMTime, ConvertScaleRounds) {
  // A third of a second is 333333333.33 ns; the fraction is lost, and the rounding flag tells so.
  const CMTime ns = CMTimeConvertScale(T(1, 3), 1000000000, kCMTimeRoundingMethod_Default);
  EXPECT_EQ(+ns.value, 333333333);
  EXPECT_TRUE(CMTIME_HAS_BEEN_ROUNDED(ns));
  // The scale does not change, so even rounding toward zero must keep the 2.
  EXPECT_EQ(+CMTimeConvertScale(T(2, 3), 3, kCMTimeRoundingMethod_RoundTowardZero).value, 2);
  // -5/10 is exactly -0.5, where the methods part: away from zero gives -1, toward positive
  // infinity gives 0.
  EXPECT_EQ(+CMTimeConvertScale(T(-5, 10), 1, kCMTimeRoundingMethod_RoundHalfAwayFromZero).value, -1);
  EXPECT_EQ(+CMTimeConvertScale(T(-5, 10), 1, kCMTimeRoundingMethod_RoundTowardPositiveInfinity).value, 0);
}

TEST(CMTime, DescriptionNamesValueAndScale) {
  // The description comes back with a reference that the caller owns, so it is adopted and not
  // retained again.
  auto text = cf::adopt(CMTimeCopyDescription(nullptr, T(100, 3000)));
  EXPECT_EQ(cf::toStdString(text.get()), "{100/3000 = 0.033}");
  auto invalid = cf::adopt(CMTimeCopyDescription(nullptr, kCMTimeInvalid));
  EXPECT_EQ(cf::toStdString(invalid.get()), "{INVALID}");
}

TEST(CMClock, HostTimeClockReadsTheHostClockInNanoseconds) {
  CMClockRef clock = CMClockGetHostTimeClock();
  ASSERT_NE(clock, nullptr);
  // The clock is one shared object, and the test does not release it.
  EXPECT_EQ(clock, CMClockGetHostTimeClock());
  // The clock is read between two readings of the host time and must lie within them, which needs
  // no tolerance.
  const std::uint64_t before = mach_absolute_time();
  const CMTime now = CMClockGetTime(clock);
  const std::uint64_t after = mach_absolute_time();
  EXPECT_EQ(now.timescale, 1000000000);
  EXPECT_TRUE(CMTIME_IS_NUMERIC(now));
  EXPECT_GE(static_cast<std::uint64_t>(now.value), before);
  EXPECT_LE(static_cast<std::uint64_t>(now.value), after);
  EXPECT_EQ(CMClockConvertHostTimeToSystemUnits(now), static_cast<std::uint64_t>(now.value));
  // 3/2 s is 1.5 s, or 1500000000 units of one nanosecond.
  EXPECT_EQ(CMClockConvertHostTimeToSystemUnits(T(3, 2)), 1500000000u);
  EXPECT_EQ(CMClockConvertHostTimeToSystemUnits(kCMTimeInvalid), 0u);
  const CMTime back = CMClockMakeHostTimeFromSystemUnits(123456789);
  EXPECT_EQ(+back.value, 123456789);
  EXPECT_EQ(back.timescale, 1000000000);
  EXPECT_TRUE(CMTIME_IS_INVALID(CMClockGetTime(nullptr)));
}

}  // namespace
