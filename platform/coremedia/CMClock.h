#pragma once
// Clocks. The host-time clock reads the host clock (mach_absolute_time,
// monotonic nanoseconds), so its times have timescale 1,000,000,000 and a
// host time converts to a time without loss.

#include "platform/corefoundation/CFBase.h"
#include "platform/coremedia/CMTime.h"

using CMClockRef = const struct OpaqueCMClock*;

inline constexpr CMTimeScale kCMHostTimeScale = 1000000000;

// Borrowed; the clock lives as long as the process.
CMClockRef CMClockGetHostTimeClock();
// kCMTimeInvalid for a null clock.
CMTime CMClockGetTime(CMClockRef clock);
// Host ticks (nanoseconds) of a time; 0 for a non-numeric time.
UInt64 CMClockConvertHostTimeToSystemUnits(CMTime hostTime);
CMTime CMClockMakeHostTimeFromSystemUnits(UInt64 hostTime);
