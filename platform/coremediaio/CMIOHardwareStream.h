#pragma once
// Stream clocks: a plug-in's stream posts one timing event per frame (the
// frame's presentation time and the host time it was made at), from which a
// client converts host times to device times.

#include <cstdint>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFString.h"
#include "platform/coremedia/CMTime.h"

CFTypeID CMIOStreamClockGetTypeID();
// A new clock the caller owns, in *clock. kCMIOHardwareIllegalOperationError
// for a null out-pointer.
OSStatus CMIOStreamClockCreate(CFAllocatorRef allocator, CFStringRef clockName, const void* sourceIdentifier,
                               CMTime getTimeCallMinimumInterval, UInt32 numberOfEventsForRateSmoothing,
                               UInt32 numberOfAveragesForRateSmoothing, CFTypeRef* clock);
// kCMIOHardwareIllegalOperationError for something that is not a clock, a
// clock already invalidated, or an event time that is not numeric.
OSStatus CMIOStreamClockPostTimingEvent(CMTime eventTime, UInt64 hostTime, Boolean resynchronize, CFTypeRef clock);
OSStatus CMIOStreamClockInvalidate(CFTypeRef clock);
// The device time at `hostTime`, from the last event at the nominal rate;
// kCMTimeInvalid before the first event or for something that is not a clock.
CMTime CMIOStreamClockConvertHostTimeToDeviceTime(UInt64 hostTime, CFTypeRef clock);

namespace cmio {

// What a clock has been told, for tools and tests.
struct StreamClockState {
  std::uint64_t eventCount = 0;
  CMTime lastEventTime = kCMTimeInvalid;
  UInt64 lastHostTime = 0;
  bool lastResynchronize = false;
  bool invalidated = false;
};
// False for something that is not a clock.
bool streamClockState(CFTypeRef clock, StreamClockState* state);

}  // namespace cmio
