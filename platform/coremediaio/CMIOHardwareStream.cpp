/*
 * Implements stream clocks as reference-counted CF objects: a stream posts timing events, and
 * readers extrapolate a device time from the latest one. Each call that takes a clock goes through
 * clockOf first, which turns away null and other CF types, and then works on the state under the
 * clock's own lock. Earlier events are overwritten, so nothing is averaged across them.
 */
#include "platform/coremediaio/CMIOHardwareStream.h"

#include "common/Mutex.h"
#include "platform/coremediaio/CMIOHardwareObject.h"

namespace {

struct StreamClock final : cf::Object {
  StreamClock(CFStringRef name, const void* source) : name(cf::Ref<CFStringRef>::retain(name)), source(source) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CMIOStreamClock");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override {
    return cf::format("<CMIOStreamClock %p> %@", static_cast<const void*>(this), static_cast<CFTypeRef>(name.get()));
  }

  const cf::Ref<CFStringRef> name;
  const void* const source;
  mutable velmo::Mutex lock;  // events come from the frame thread, reads from any
  cmio::StreamClockState state GUARDED_BY(lock);
};

StreamClock* clockOf(CFTypeRef clock) {
  // The type is compared before the cast because callers hand in a bare CFTypeRef, which could be
  // any CF object.
  if (!clock || CFGetTypeID(clock) != StreamClock::type()) return nullptr;
  return cf::object_cast<StreamClock>(clock);
}

}  // namespace

CFTypeID CMIOStreamClockGetTypeID() { return StreamClock::type(); }

OSStatus CMIOStreamClockCreate(CFAllocatorRef, CFStringRef clockName, const void* sourceIdentifier, CMTime, UInt32,
                               UInt32, CFTypeRef* clock) {
  if (!clock) return kCMIOHardwareIllegalOperationError;
  *clock = new StreamClock(clockName, sourceIdentifier);
  return kCMIOHardwareNoError;
}

OSStatus CMIOStreamClockPostTimingEvent(CMTime eventTime, UInt64 hostTime, Boolean resynchronize, CFTypeRef clock) {
  StreamClock* target = clockOf(clock);
  // A positive timescale is required because the conversion below rescales elapsed time to it.
  if (!target || !(eventTime.flags & kCMTimeFlags_Valid) || eventTime.timescale <= 0) {
    return kCMIOHardwareIllegalOperationError;
  }
  velmo::MutexLock guard(target->lock);
  // Invalidation stops new events but leaves the state, so conversions still extrapolate from the
  // last event.
  if (target->state.invalidated) return kCMIOHardwareIllegalOperationError;
  ++target->state.eventCount;
  target->state.lastEventTime = eventTime;
  target->state.lastHostTime = hostTime;
  target->state.lastResynchronize = resynchronize != 0;
  return kCMIOHardwareNoError;
}

OSStatus CMIOStreamClockInvalidate(CFTypeRef clock) {
  StreamClock* target = clockOf(clock);
  if (!target) return kCMIOHardwareIllegalOperationError;
  velmo::MutexLock guard(target->lock);
  target->state.invalidated = true;
  return kCMIOHardwareNoError;
}

CMTime CMIOStreamClockConvertHostTimeToDeviceTime(UInt64 hostTime, CFTypeRef clock) {
  StreamClock* target = clockOf(clock);
  if (!target) return kCMTimeInvalid;
  velmo::MutexLock guard(target->lock);
  if (target->state.eventCount == 0) return kCMTimeInvalid;
  // Host ticks are nanoseconds; the device runs at the nominal rate.
  const auto elapsed = static_cast<std::int64_t>(hostTime) - static_cast<std::int64_t>(target->state.lastHostTime);
  // Elapsed time is first brought to the event's timescale: with a last event of 300/30 at host
  // time 1000000000, host time 1500000000 gives 15/30 elapsed and a result of 315/30. An earlier
  // host time makes elapsed negative and yields a time before the event.
  return CMTimeAdd(target->state.lastEventTime,
                   CMTimeConvertScale(CMTimeMake(elapsed, 1000000000), target->state.lastEventTime.timescale,
                                      kCMTimeRoundingMethod_Default));
}

namespace cmio {

bool streamClockState(CFTypeRef clock, StreamClockState* state) {
  StreamClock* target = clockOf(clock);
  if (!target || !state) return false;
  // Copying under the lock gives a snapshot in which the count, times and flags belong together.
  velmo::MutexLock guard(target->lock);
  *state = target->state;
  return true;
}

}  // namespace cmio
