/*
 * Does exact arithmetic on rational times and turns to rounding only when a result does not fit
 * the target timescale. Products are formed in 128 bits, where 64-bit values times 32-bit
 * timescales cannot overflow, and numeric then brings the result back to 64 bits or to an
 * infinity. Invalid, indefinite and infinite times are sorted out before any division or
 * multiplication, so the arithmetic sees only positive timescales.
 */
#include "platform/coremedia/CMTime.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

namespace {

using Wide = __int128;

constexpr Wide kValueMax = std::numeric_limits<CMTimeValue>::max();
constexpr Wide kValueMin = std::numeric_limits<CMTimeValue>::min();

// numerator / denominator (denominator > 0) rounded by `method`.
Wide divideRounded(Wide numerator, Wide denominator, CMTimeRoundingMethod method, bool* exact) {
  Wide quotient = numerator / denominator;  // toward zero
  const Wide remainder = numerator % denominator;
  *exact = remainder == 0;
  if (remainder == 0) return quotient;
  // The sign comes from the numerator because the quotient may have lost it: -1 / 3 gives 0.
  const bool negative = numerator < 0;
  const Wide twice = (remainder < 0 ? -remainder : remainder) * 2;
  switch (method) {
    case kCMTimeRoundingMethod_RoundTowardZero:
      break;
    case kCMTimeRoundingMethod_RoundAwayFromZero:
      quotient += negative ? -1 : 1;
      break;
    case kCMTimeRoundingMethod_RoundTowardPositiveInfinity:
      if (!negative) quotient += 1;
      break;
    case kCMTimeRoundingMethod_RoundTowardNegativeInfinity:
      if (negative) quotient -= 1;
      break;
    default:  // half away from zero; the QuickTime method is taken as this one
      // For -7 / 2 the quotient is -3 and the remainder -1; twice 1 reaches 2, so the result is
      // -4. For 1000 / 30 it is 33 remainder 10, and 20 is below 30, so 33 stays.
      if (twice >= denominator) quotient += negative ? -1 : 1;
      break;
  }
  return quotient;
}

// A numeric time from a wide value, or the infinity it overflows to.
CMTime numeric(Wide value, CMTimeScale timescale, CMTimeEpoch epoch, bool rounded) {
  if (value > kValueMax) return kCMTimePositiveInfinity;
  if (value < kValueMin) return kCMTimeNegativeInfinity;
  CMTime t{static_cast<CMTimeValue>(value), timescale, kCMTimeFlags_Valid, epoch};
  if (rounded) t.flags |= kCMTimeFlags_HasBeenRounded;
  return t;
}

// A numeric time whose timescale cannot divide: treated as invalid.
bool malformed(CMTime t) { return CMTIME_IS_NUMERIC(t) && t.timescale <= 0; }

bool isPosInf(CMTime t) { return CMTIME_IS_POSITIVE_INFINITY(t); }
bool isNegInf(CMTime t) { return CMTIME_IS_NEGATIVE_INFINITY(t); }

CMTime sum(CMTime lhs, CMTime rhs) {
  // The order of these tests sets the precedence: invalid beats indefinite, which beats the
  // infinities. Epochs are compared only once both times are known to be numeric.
  if (CMTIME_IS_INVALID(lhs) || CMTIME_IS_INVALID(rhs) || malformed(lhs) || malformed(rhs)) return kCMTimeInvalid;
  if (CMTIME_IS_INDEFINITE(lhs) || CMTIME_IS_INDEFINITE(rhs)) return kCMTimeIndefinite;
  const bool rhsPos = isPosInf(rhs);
  const bool rhsNeg = isNegInf(rhs);
  if ((isPosInf(lhs) && rhsNeg) || (isNegInf(lhs) && rhsPos)) return kCMTimeInvalid;
  if (isPosInf(lhs) || rhsPos) return kCMTimePositiveInfinity;
  if (isNegInf(lhs) || rhsNeg) return kCMTimeNegativeInfinity;
  if (lhs.epoch != rhs.epoch) return kCMTimeInvalid;
  const bool rounded = ((lhs.flags | rhs.flags) & kCMTimeFlags_HasBeenRounded) != 0;
  const Wide rhsValue = rhs.value;
  // rhsValue is already wide, so this addition cannot overflow before numeric checks the range.
  if (lhs.timescale == rhs.timescale) return numeric(lhs.value + rhsValue, lhs.timescale, lhs.epoch, rounded);
  // For 1/30 + 1/24 the common timescale is 120, and 4 + 5 gives 9/120. The result is not reduced.
  const Wide common = std::lcm(static_cast<std::int64_t>(lhs.timescale), static_cast<std::int64_t>(rhs.timescale));
  const Wide total = lhs.value * (common / lhs.timescale) + rhsValue * (common / rhs.timescale);
  if (common <= kCMTimeMaxTimescale) return numeric(total, static_cast<CMTimeScale>(common), lhs.epoch, rounded);
  bool exact = true;
  // The common timescale is too large for 32 bits, so the total is rescaled to the maximum
  // timescale. Even this product stays below 2^126, within the wide type.
  const Wide scaled = divideRounded(total * kCMTimeMaxTimescale, common, kCMTimeRoundingMethod_Default, &exact);
  return numeric(scaled, kCMTimeMaxTimescale, lhs.epoch, rounded || !exact);
}

// Rank of the non-numeric kinds in the comparison order.
int rank(CMTime t) {
  // A malformed time ranks as invalid, so CMTimeCompare cross-multiplies only positive timescales,
  // which keep the order intact.
  if (CMTIME_IS_INVALID(t) || malformed(t)) return 4;
  if (CMTIME_IS_INDEFINITE(t)) return 3;
  if (isPosInf(t)) return 2;
  if (isNegInf(t)) return 0;
  return 1;
}

}  // namespace

CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) { return CMTimeMakeWithEpoch(value, timescale, 0); }

CMTime CMTimeMakeWithEpoch(CMTimeValue value, CMTimeScale timescale, CMTimeEpoch epoch) {
  if (timescale <= 0) return kCMTimeInvalid;
  return CMTime{value, timescale, kCMTimeFlags_Valid, epoch};
}

Float64 CMTimeGetSeconds(CMTime time) {
  if (CMTIME_IS_INVALID(time) || CMTIME_IS_INDEFINITE(time)) return std::numeric_limits<Float64>::quiet_NaN();
  if (isPosInf(time)) return std::numeric_limits<Float64>::infinity();
  if (isNegInf(time)) return -std::numeric_limits<Float64>::infinity();
  if (time.timescale <= 0) return std::numeric_limits<Float64>::quiet_NaN();
  return static_cast<Float64>(time.value) / time.timescale;
}

CMTime CMTimeConvertScale(CMTime time, CMTimeScale newTimescale, CMTimeRoundingMethod method) {
  if (newTimescale <= 0 || CMTIME_IS_INVALID(time) || malformed(time)) return kCMTimeInvalid;
  if (!CMTIME_IS_NUMERIC(time)) return time;
  // Returned untouched, so a rounded flag from earlier work survives.
  if (time.timescale == newTimescale) return time;
  bool exact = true;
  // Converting 1/24 to timescale 1000 divides 1000 by 24: 41 remainder 16, which the default
  // method rounds to 42 and flags as rounded.
  const Wide value = divideRounded(static_cast<Wide>(time.value) * newTimescale, time.timescale, method, &exact);
  const bool rounded = !exact || (time.flags & kCMTimeFlags_HasBeenRounded);
  return numeric(value, newTimescale, time.epoch, rounded);
}

CMTime CMTimeAdd(CMTime lhs, CMTime rhs) { return sum(lhs, rhs); }

SInt32 CMTimeCompare(CMTime time1, CMTime time2) {
  const int r1 = rank(time1), r2 = rank(time2);
  if (r1 != r2) return r1 < r2 ? -1 : 1;
  // Two times of the same non-numeric kind are equal, whatever their other fields hold.
  if (r1 != 1) return 0;
  if (time1.epoch != time2.epoch) return time1.epoch < time2.epoch ? -1 : 1;
  // Cross-multiplying avoids division, so the comparison is exact: 1/2 and 2/4 both give 4 and
  // compare equal.
  const Wide a = static_cast<Wide>(time1.value) * time2.timescale;
  const Wide b = static_cast<Wide>(time2.value) * time1.timescale;
  return a < b ? -1 : (a > b ? 1 : 0);
}

CFStringRef CMTimeCopyDescription(CFAllocatorRef, CMTime time) {
  char text[128];
  if (CMTIME_IS_INVALID(time)) {
    std::snprintf(text, sizeof text, "{INVALID}");
  } else if (CMTIME_IS_INDEFINITE(time)) {
    std::snprintf(text, sizeof text, "{INDEFINITE}");
  } else if (isPosInf(time)) {
    std::snprintf(text, sizeof text, "{+INFINITY}");
  } else if (isNegInf(time)) {
    std::snprintf(text, sizeof text, "{-INFINITY}");
  } else {
    // CMTimeMake(1, 30) prints as {1/30 = 0.033}.
    std::snprintf(text, sizeof text, "{%lld/%d = %.3f%s}", static_cast<long long>(time.value), time.timescale,
                  CMTimeGetSeconds(time), CMTIME_HAS_BEEN_ROUNDED(time) ? ", rounded" : "");
  }
  return cf::makeString(text).release();
}
