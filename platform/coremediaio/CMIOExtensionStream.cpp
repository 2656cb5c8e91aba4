/*
 * Hands each sample a camera source sends to the clients subscribed to the stream, sharing the
 * picture's memory by descriptor instead of copying it. addSubscriber first asks the source for
 * its active format and then lists the client; send copies the list, wraps the pixel buffer with
 * its timing and that format, and delivers one shared object to each receiver. The subscriber list
 * and the format have a lock each, and the counters are atomic, so sends may come from any queue.
 */
#include "platform/coremediaio/CMIOExtensionStream.h"

#include <unistd.h>

#include <algorithm>

#include "platform/coremediaio/CameraServiceConversions.h"
#include "platform/corevideo/CVPixelBufferSurface.h"
#include "platform/os/log.h"

CMIOExtensionStream::CMIOExtensionStream(std::string localizedName, CFUUIDRef streamID,
                                         CMIOExtensionStreamDirection direction, CMIOExtensionStreamClockType clockType,
                                         CMIOExtensionStreamSource& source)
    : localizedName_(std::move(localizedName)),
      streamID_(cf::Ref<CFUUIDRef>::retain(streamID)),
      direction_(direction),
      clockType_(clockType),
      source_(&source) {}

bool CMIOExtensionStream::send(CMSampleBufferRef sampleBuffer, CMIOExtensionStreamDiscontinuityFlags discontinuity,
                               UInt64 hostTimeInNanoseconds) {
  // The number is taken before any check, so a sample that fails or finds no receiver uses one up
  // too. If samples 0 and 2 are delivered and 1 fails, clients see a gap at 1.
  const std::uint64_t sequence = sequenceNumber_.fetch_add(1, std::memory_order_relaxed);
  auto fail = [&](const char* why) {
    // exchange gives the old flag, so only the first failure of a run is logged. Only a delivered
    // sample ends the run; a send that finds no receivers leaves the flag as it was.
    if (!failing_.exchange(true, std::memory_order_relaxed)) {
      os_log_error(OS_LOG_DEFAULT, "CMIOExtensionStream: sample not sent on stream \"%s\": %s", localizedName_.c_str(),
                   why);
    }
    return false;
  };
  if (sampleBuffer == nullptr) return fail("no sample buffer");
  CVPixelBufferRef pixelBuffer = CMSampleBufferGetImageBuffer(sampleBuffer);
  if (pixelBuffer == nullptr) return fail("the sample buffer holds no pixel buffer");

  std::vector<std::shared_ptr<cmio::SampleSubscriber>> receivers;
  {
    // The lock covers only the copying of the list, so delivery runs without it. The strong
    // references keep each receiver alive until send returns, and one removed in the meantime can
    // still get this sample.
    velmo::MutexLock guard(subscribersLock_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : subscribers_) {
      // A subscriber can go away between the sweep above and this line, so lock() is checked
      // again.
      if (auto strong = weak.lock()) receivers.push_back(std::move(strong));
    }
  }
  // Asking for the descriptor marks the surface as shared for good, so it is
  // asked for only when someone receives it.
  if (receivers.empty()) return true;

  const int surface = CVPixelBufferGetIOSurfaceFileDescriptor(pixelBuffer);
  if (surface < 0) return fail("the pixel buffer is not IOSurface-backed");
  auto outgoing = std::make_shared<cmio::OutgoingSample>();
  // The sample keeps the buffer, and with it the memory and its descriptor,
  // after the caller releases it, for as long as a packet waits to be sent.
  outgoing->pixelBuffer = cf::Ref<CVPixelBufferRef>::retain(pixelBuffer);
  outgoing->surface = cmio::BorrowedFd{surface};

  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sampleBuffer);
  const CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(format);
  auto& s = outgoing->sample;
  s.streamID = cmio::toWire(streamID_.get());
  s.sequenceNumber = sequence;
  s.mediaSubtype = CMFormatDescriptionGetMediaSubType(format);
  s.width = dimensions.width;
  s.height = dimensions.height;
  s.bytesPerRow = CVPixelBufferGetBytesPerRow(pixelBuffer);
  s.dataSize = CVPixelBufferGetDataSize(pixelBuffer);
  s.presentationTimeStamp = cmio::toWire(CMSampleBufferGetPresentationTimeStamp(sampleBuffer));
  s.duration = cmio::toWire(CMSampleBufferGetDuration(sampleBuffer));
  s.hostTimeInNanoseconds = hostTimeInNanoseconds;
  s.discontinuityFlags = discontinuity;
  {
    // The format noted at the latest subscription, or nothing when the source named no usable one.
    // It travels beside the sample's own size and subtype, which come from the sample buffer.
    velmo::MutexLock guard(formatLock_);
    outgoing->streamFormat = activeFormat_;
  }

  // Const from here on, because all receivers share this one object. The pixel buffer is let go
  // when the last of them drops it.
  std::shared_ptr<const cmio::OutgoingSample> shared = std::move(outgoing);
  for (const auto& receiver : receivers) receiver->deliverSample(shared);
  // Counts samples, not deliveries: one sample to three receivers adds 1.
  sent_.fetch_add(1, std::memory_order_relaxed);
  failing_.store(false, std::memory_order_relaxed);
  return true;
}

void CMIOExtensionStream::noteActiveFormat(std::size_t surfaces) {
  // Asked of the source when a client starts, not per sample.
  std::optional<cmio::PictureFormat> active;
  NSError error;
  std::int64_t index = 0;
  if (auto properties = source_->streamProperties({CMIOExtensionPropertyStreamActiveFormatIndex}, &error)) {
    // A failed query or a missing index counts as 0, the first format; the error is not passed on.
    index = properties->activeFormatIndex().value_or(0);
  }
  const auto formats = source_->formats();
  // A negative index, one past the end or a null entry leaves `active` empty. With two formats,
  // index 2 gives nothing.
  if (index >= 0 && static_cast<std::size_t>(index) < formats.size() && formats[static_cast<std::size_t>(index)]) {
    if (CMFormatDescriptionRef description = formats[static_cast<std::size_t>(index)]->formatDescription()) {
      const CMVideoDimensions dimensions = CMVideoFormatDescriptionGetDimensions(description);
      active =
          cmio::PictureFormat{CMFormatDescriptionGetMediaSubType(description), dimensions.width, dimensions.height};
    }
  }
  // Both sizes must be positive before the casts below, since a negative one would turn into a
  // huge std::size_t.
  if (surfaces > 0 && active && active->width > 0 && active->height > 0) {
    // The stream's surfaces exist before its first picture for this client
    // is drawn, so that every picture from then on can lie in one of them.
    for (const int fd :
         cv::surfaceWorkingSet(nullptr, static_cast<std::size_t>(active->width),
                               static_cast<std::size_t>(active->height), active->mediaSubtype, surfaces, nullptr)) {
      ::close(fd);
    }
  }
  // Taken only for the assignment, so a send never waits for the source or for surfaces being
  // made. An empty result replaces the earlier format too.
  velmo::MutexLock guard(formatLock_);
  activeFormat_ = active;
}

void CMIOExtensionStream::addSubscriber(const std::shared_ptr<cmio::SampleSubscriber>& subscriber) {
  // Done before the subscriber is listed, so that its first sample already carries the format
  // noted for it. It calls the source, so adding belongs on the client queue.
  noteActiveFormat(subscriber ? subscriber->streamSurfacesWanted() : 0);
  velmo::MutexLock guard(subscribersLock_);
  // There is no check for duplicates: a subscriber added twice gets each sample twice, and one
  // removal drops both entries.
  subscribers_.push_back(subscriber);
}

void CMIOExtensionStream::removeSubscriber(const cmio::SampleSubscriber* subscriber) {
  velmo::MutexLock guard(subscribersLock_);
  // Matches by address and clears out expired entries on the way; an unknown subscriber changes
  // nothing else.
  std::erase_if(subscribers_, [&](const auto& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == subscriber;
  });
}

std::size_t CMIOExtensionStream::subscriberCount() const {
  velmo::MutexLock guard(subscribersLock_);
  // Expired entries stay listed until the next sweep, so the list's size could be too high.
  return static_cast<std::size_t>(
      std::count_if(subscribers_.begin(), subscribers_.end(), [](const auto& weak) { return !weak.expired(); }));
}
