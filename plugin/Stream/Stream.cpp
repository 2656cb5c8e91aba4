// The stream object: lazily made queue and clock, its properties, the copy of
// its queue for the client, and the link's start and stop.

#include "plugin/Stream/Stream.h"

#include <map>

#include "platform/corefoundation/CFArray.h"
#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/coremediaio/CMIOHardwareStream.h"
#include "platform/foundation/NSLog.h"
#include "platform/foundation/NSProcessInfo.h"
#include "plugin/LogDeubgFile.h"
#include "plugin/LogText.h"
#include "plugin/PropertyWriter.h"

using plugin::selectorName;

namespace {

// Process name of a known camera-using application, and the name sent for it.
const std::map<std::string, std::string>& mAppListDict() {
  // Built on the first call and kept until the process ends. Lookups match the whole process name,
  // case included: "caphost" gives "Zoom", while "Caphost" finds nothing.
  static const std::map<std::string, std::string> table = {{"vcxpc", "Skype/Teams"}, {"caphost", "Zoom"}};
  return table;
}

// Properties the stream knows of but does not support: their sizes.
UInt32 unsupportedSize(CMIOObjectPropertySelector selector) {
  switch (selector) {
    case kCMIOStreamPropertyDirection:
    case kCMIODevicePropertyLatency:
    case kCMIOStreamPropertyOutputBuffersNeededForThrottledPlayback:
    case kCMIOStreamPropertyStartingChannel:
    case kCMIOStreamPropertyTerminalType:
      return 4;
    case kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio:
      // The size of a CMTime: 8 bytes of value, 4 of timescale, 4 of flags and 8 of epoch.
      return 24;
    case kCMIOObjectPropertyElementCategoryName:
    case kCMIOObjectPropertyElementNumberName:
    case kCMIOObjectPropertyManufacturer:
      return 8;
    default:
      return 0;
  }
}

// A size above zero is also what makes hasPropertyWithAddress answer true. A property added here
// therefore needs its own case in getPropertyDataWithAddress, writing exactly this many bytes. The
// 8 covers both an object reference and a Float64 on a 64-bit host.
UInt32 supportedSize(CMIOObjectPropertySelector selector) {
  switch (selector) {
    case kCMIOObjectPropertyName:
    case kCMIOObjectPropertyElementName:
    case kCMIOStreamPropertyFormatDescription:
    case kCMIOStreamPropertyFormatDescriptions:
    case kCMIOStreamPropertyFrameRate:
    case kCMIOStreamPropertyMinimumFrameRate:
    case kCMIOStreamPropertyFrameRates:
    case kCMIOStreamPropertyClock:
      return 8;
    case kCMIOStreamPropertyFrameRateRanges:
      return sizeof(AudioValueRange);
    default:
      return 0;
  }
}

}  // namespace

std::shared_ptr<Stream> Stream::init(dispatch_queue_t timerQueue) {
  std::shared_ptr<Stream> stream(new Stream());
  if (!timerQueue) timerQueue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  // A dispatch source is created suspended, so the deadline, the phase and the handler below are
  // all in place before a tick can run.
  stream->frameDispatchSource = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, timerQueue);
  const dispatch_time_t start = dispatch_time(DISPATCH_TIME_NOW, 0);
  // The timer and phase_ get the same start and interval, so both count the same grid of
  // deadlines: start, start + 33,333,333 ns, start + 66,666,666 ns and so on.
  dispatch_source_set_timer(stream->frameDispatchSource, start, kFrameInterval, 0);
  {
    velmo::MutexLock guard(stream->tickLock_);
    stream->phase_.emplace(start, kFrameInterval);
  }
  // The stream holds the source and the source holds the handler, so a strong capture would close
  // a cycle and the destructor would not run. Locking the weak pointer keeps the stream alive for
  // the length of one tick.
  std::weak_ptr<Stream> weak = stream;
  dispatch_source_set_event_handler(stream->frameDispatchSource, [weak] {
    if (auto alive = weak.lock()) alive->timerFired();
  });
  return stream;
}

Stream::~Stream() {
  NSLog("DrexVideo: Stream Dealloc");
  dispatch_source_cancel(frameDispatchSource);  // never fires again
  // Has to come before the guard below, because drainQueue takes lazyLock_ itself. It also has to
  // come before queue_ is let go, as the samples' references would otherwise be lost with it.
  drainQueue();
  velmo::MutexLock guard(lazyLock_);
  // The host may still hold references to the clock from the clock property, so the clock can
  // outlive the stream. Invalidating it says that nobody drives it any more.
  if (clock_) CMIOStreamClockInvalidate(clock_.get());
}

CMSimpleQueueRef Stream::queue() {
  velmo::MutexLock guard(lazyLock_);
  if (!queue_) {
    // Room for FPS elements, which is one second of frames. A full CMSimpleQueue refuses an
    // element instead of growing or waiting.
    const OSStatus status = CMSimpleQueueCreate(kCFAllocatorDefault, FPS, queue_.put());
    if (status != noErr) {
      NSLog("DrexVideo: Err %d in CMSimpleQueueCreate", static_cast<int>(status));
      queue_.reset();
    }
  }
  return queue_.get();
}

CFTypeRef Stream::clock() {
  velmo::MutexLock guard(lazyLock_);
  if (!clock_) {
    // The clock takes a time at most every 1/10 second and smooths its rate over 100 events and 10
    // averages. The stream's address only identifies the source.
    const OSStatus status = CMIOStreamClockCreate(kCFAllocatorDefault, CFSTR("DrexVideoDriver::Stream::clock"), this,
                                                  CMTimeMake(1, 10), 100, 10, clock_.put());
    if (status != noErr) {
      NSLog("DrexVideo: Error %d from CMIOStreamClockCreate", static_cast<int>(status));
      clock_.reset();
    }
  }
  return clock_.get();
}

cf::Ref<CMVideoFormatDescriptionRef> Stream::getFormatDescription() {
  cf::Ref<CMVideoFormatDescriptionRef> description;
  // For uncompressed video the codec type is the pixel format itself, here two bytes per pixel.
  // The size and format have to agree with the pixel buffers that are queued under this
  // description.
  const OSStatus status = CMVideoFormatDescriptionCreate(kCFAllocatorDefault, kCVPixelFormatType_422YpCbCr8, 1280, 720,
                                                         nullptr, description.put());
  if (status != noErr) {
    NSLog("DrexVideo: Error %d from CMVideoFormatDescriptionCreate", static_cast<int>(status));
    return nullptr;
  }
  return description;
}

CMSimpleQueueRef Stream::copyBufferQueueWithAlteredProc(CMIODeviceStreamQueueAlteredProc proc, void* refCon) {
  // The callback is in place before the queue is handed out, so a frame queued once the client has
  // the queue can already be announced to it.
  alteredCallback_.replace(proc, refCon);
  CMSimpleQueueRef shared = queue();
  if (shared) CFRetain(shared);
  return shared;
}

// Reads queue_ directly instead of calling queue(), which would create a queue just to empty it.
// The lock covers the read of the pointer alone; that stays valid afterwards, since a queue once
// made is kept until the stream is destroyed.
void Stream::drainQueue() {
  CMSimpleQueueRef shared = nullptr;
  {
    velmo::MutexLock guard(lazyLock_);
    shared = queue_.get();
  }
  if (!shared) return;
  // The queue keeps no references of its own: each element is a sample
  // buffer whose reference the consumer would have taken over.
  cm::releaseAll(shared);
}

bool Stream::ISLogEnable() const { return LogDeubgFile::switchFileExists(); }

void Stream::lookUpOwner(const std::string& processName) {
  const auto found = mAppListDict().find(processName);
  if (found == mAppListDict().end()) return;
  auto name = std::make_shared<const std::string>(found->second);
  if (auto link = mInterface()) link->ownerAppName.store(name);
  ownerAppName_.store(name);
  ownerAppID_.store(
      std::make_shared<const std::string>(std::to_string(NSProcessInfo::processInfo().processIdentifier())));
  NSLog("DrexVideoData: key=%@ value=%@ ", plugin::text(found->first).get(), plugin::text(found->second).get());
}

void Stream::startNetworkService() {
  auto link = mInterface();
  if (!link) {
    link = CDrexVDriverInterface::init();
    setInterface(link);
  }
  lookUpOwner(NSProcessInfo::processInfo().processName());
  if (ISLogEnable()) LogDeubgFile::redirectNSLogToFile();
  auto name = mOwnerAppName();
  auto id = mOwnerAppID();
  NSLog("DrexVideoData: Here ownername is %@ and owner process id is %@", name ? plugin::text(*name).get() : nullptr,
        id ? plugin::text(*id).get() : nullptr);
  link->startInterface();
}

// The link is stopped before the queue is emptied. The link object, the queue and the clock stay
// for the next start. With no link made yet, the method returns without touching the queue.
void Stream::stopNetworkService() {
  auto link = mInterface();
  if (!link) return;
  link->stopInterface();
  drainQueue();
}

bool Stream::hasPropertyWithAddress(CMIOObjectPropertyAddress address) {
  const auto selector = address.mSelector;
  if (supportedSize(selector)) return true;
  if (unsupportedSize(selector)) {
    NSLog("DrexVideo: TODO: %@", selectorName(selector).get());
    return false;
  }
  NSLog("DrexVideo: Stream unhandled hasPropertyWithAddress for %@", selectorName(selector).get());
  return false;
}

bool Stream::isPropertySettableWithAddress(CMIOObjectPropertyAddress address) {
  NSLog("DrexVideo: Stream unhandled isPropertySettableWithAddress for %@", selectorName(address.mSelector).get());
  return false;
}

// Gives a size for unsupported properties too, so a size above zero does not mean that
// hasPropertyWithAddress is true for the selector.
UInt32 Stream::getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*) {
  const auto selector = address.mSelector;
  if (UInt32 size = supportedSize(selector)) return size;
  if (UInt32 size = unsupportedSize(selector)) return size;
  NSLog("DrexVideo: Stream unhandled getPropertyDataSizeWithAddress for %@", selectorName(selector).get());
  return 0;
}

OSStatus Stream::getPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*, UInt32 dataSize,
                                            UInt32* dataUsed, void* data) {
  PropertyWriter out(dataSize, dataUsed, data);
  const auto selector = address.mSelector;
  switch (selector) {
    case kCMIOObjectPropertyName:
      return out.writeReference([] { return plugin::ownedString("DrexVideoDriver Stream"); });
    case kCMIOObjectPropertyElementName:
      return out.writeReference([] { return plugin::ownedString("DrexVideoDriver Stream Element"); });
    case kCMIOStreamPropertyFormatDescription:
      // release() gives up the local ownership without dropping the reference, which passes to the
      // writer. The other reference cases likewise return an object that is already owned.
      return out.writeReference([this]() -> CFTypeRef { return getFormatDescription().release(); });
    case kCMIOStreamPropertyFormatDescriptions:
      return out.writeReference([this]() -> CFTypeRef {
        auto description = getFormatDescription();
        // The array callbacks retain each value, and retaining null would crash, so a failed
        // description ends here. The array's own retain lets the local reference go when the
        // lambda returns.
        if (!description) return nullptr;
        const void* values[] = {description.get()};
        return CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
      });
    case kCMIOStreamPropertyFrameRate:
    case kCMIOStreamPropertyMinimumFrameRate:
    case kCMIOStreamPropertyFrameRates:
      // The stream has one fixed rate, so the current rate, the minimum and the list of rates are
      // the same single value, 30.0. The range below likewise begins and ends at 30.
      return out.write<Float64>(FPS);
    case kCMIOStreamPropertyFrameRateRanges:
      return out.write(AudioValueRange{FPS, FPS});
    case kCMIOStreamPropertyClock:
      return out.writeReference([this]() -> CFTypeRef {
        // clock() lends its reference, so one is added for the receiver. CFRetain must not be
        // given null, hence the test.
        CFTypeRef shared = clock();
        return shared ? CFRetain(shared) : nullptr;
      });
    case kCMIOStreamPropertyDirection:
      return out.write<UInt32>(1);  // input
    default:
      break;
  }
  if (unsupportedSize(selector)) {
    NSLog("DrexVideo: TODO: %@", selectorName(selector).get());
  } else {
    NSLog("DrexVideo: Stream unhandled getPropertyDataWithAddress for %@", selectorName(selector).get());
  }
  return PropertyWriter::nothing();
}

// Nothing is stored: the request is logged and reported as done, so a host that tries to set a
// property goes on without an error.
OSStatus Stream::setPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*, UInt32,
                                            const void*) {
  NSLog("DrexVideo: Stream unhandled setPropertyDataWithAddress for %@", selectorName(address.mSelector).get());
  return kCMIOHardwareNoError;
}
