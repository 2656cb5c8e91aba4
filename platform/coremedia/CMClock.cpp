/*
 * Provides a single stateless clock object and converts between host ticks and CMTime. Reading the
 * clock takes mach_absolute_time and wraps it at the nanosecond timescale.
 */
#include "platform/coremedia/CMClock.h"

#include <limits>

#include "platform/mach/mach_time.h"

struct OpaqueCMClock final : cf::Object {
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CMClock");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override { return "<CMClock host time>"; }
};

CMClockRef CMClockGetHostTimeClock() {
  // The initialiser runs once, even with concurrent first calls, so callers share one clock.
  static const CMClockRef clock = [] {
    auto* made = new OpaqueCMClock();
    cf::markImmortal(made);
    return made;
  }();
  return clock;
}

CMTime CMClockGetTime(CMClockRef clock) {
  if (!clock) return kCMTimeInvalid;
  return CMClockMakeHostTimeFromSystemUnits(mach_absolute_time());
}

UInt64 CMClockConvertHostTimeToSystemUnits(CMTime hostTime) {
  if (!CMTIME_IS_NUMERIC(hostTime) || hostTime.value < 0) return 0;
  // Rescales to nanoseconds: value 300 at timescale 600 becomes 500,000,000. The result is checked
  // again below, so a conversion that ends non-numeric gives 0.
  const CMTime ns = CMTimeConvertScale(hostTime, kCMHostTimeScale, kCMTimeRoundingMethod_Default);
  return CMTIME_IS_NUMERIC(ns) && ns.value > 0 ? static_cast<UInt64>(ns.value) : 0;
}

CMTime CMClockMakeHostTimeFromSystemUnits(UInt64 hostTime) {
  // Host times stay far below 2^63 ns (292 years of uptime).
  const auto value = hostTime > static_cast<UInt64>(std::numeric_limits<CMTimeValue>::max())
                         ? std::numeric_limits<CMTimeValue>::max()
                         : static_cast<CMTimeValue>(hostTime);
  return CMTimeMake(value, kCMHostTimeScale);
}
