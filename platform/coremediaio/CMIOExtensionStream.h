#pragma once
// A stream of a camera device, as the framework knows it. A framework object,
// shared (std::shared_ptr); its source is borrowed: the source owns the
// stream and outlives it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFUUID.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/CMIOExtensionStreamSource.h"
#include "platform/coremediaio/SampleSubscriber.h"

enum class CMIOExtensionStreamDirection { source, sink };
enum class CMIOExtensionStreamClockType { hostTime, linkedCoreAudioDeviceUID, custom };

using CMIOExtensionStreamDiscontinuityFlags = UInt32;
enum : CMIOExtensionStreamDiscontinuityFlags {
  CMIOExtensionStreamDiscontinuityFlagNone = 0,
  CMIOExtensionStreamDiscontinuityFlagUnknown = 1u << 0,
  CMIOExtensionStreamDiscontinuityFlagTime = 1u << 1,
  CMIOExtensionStreamDiscontinuityFlagSampleDropped = 1u << 6,
};

namespace cmio {
template <class Child>
class ChildList;
}

class CMIOExtensionStream {
 public:
  // The identifier is retained.
  CMIOExtensionStream(std::string localizedName, CFUUIDRef streamID, CMIOExtensionStreamDirection direction,
                      CMIOExtensionStreamClockType clockType, CMIOExtensionStreamSource& source);

  const std::string& localizedName() const { return localizedName_; }
  // Borrowed; lives as long as the stream.
  CFUUIDRef streamID() const { return streamID_.get(); }
  CMIOExtensionStreamDirection direction() const { return direction_; }
  CMIOExtensionStreamClockType clockType() const { return clockType_; }
  CMIOExtensionStreamSource* source() const { return source_; }

  // sendSampleBuffer:discontinuity:hostTimeInNanoseconds:. Callable from any
  // queue; never waits for a client. The sample buffer stays the caller's:
  // clients get its pixel buffer's shared memory by descriptor, so the
  // pixel buffer must be IOSurface-backed (kCVPixelBufferIOSurfacePropertiesKey).
  // Returns false, logging the reason, when the sample cannot be sent.
  bool send(CMSampleBufferRef sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
            UInt64 hostTimeInNanoseconds);

  // Samples handed to at least one client so far.
  std::uint64_t sentSampleCount() const { return sent_.load(std::memory_order_relaxed); }

  // The camera service's clients of this stream (held weakly).
  void addSubscriber(const std::shared_ptr<cmio::SampleSubscriber>& subscriber);
  void removeSubscriber(const cmio::SampleSubscriber* subscriber);
  std::size_t subscriberCount() const;

 private:
  friend class cmio::ChildList<CMIOExtensionStream>;

  // The source's active format, for the samples sent from now on; with
  // `surfaces` above 0, a working set of that many surfaces for it is made now.
  void noteActiveFormat(std::size_t surfaces);

  const std::string localizedName_;
  const cf::Ref<CFUUIDRef> streamID_;
  const CMIOExtensionStreamDirection direction_;
  const CMIOExtensionStreamClockType clockType_;
  CMIOExtensionStreamSource* const source_;

  std::atomic<bool> added_{false};                // set once by the device it is added to
  std::atomic<std::uint64_t> sequenceNumber_{0};  // next sample's number
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> failing_{false};  // the last send failed: log only the first of a run

  velmo::Mutex formatLock_;
  std::optional<cmio::PictureFormat> activeFormat_ GUARDED_BY(formatLock_);

  mutable velmo::Mutex subscribersLock_;
  std::vector<std::weak_ptr<cmio::SampleSubscriber>> subscribers_ GUARDED_BY(subscribersLock_);
};
