/*
 * Runs one plug-in camera on a thread of its own and hands its samples to a CameraSink as
 * CameraPictures. The plug-in's callback and setStreamingWanted only change a counter or a flag
 * and notify wake_; run() alone starts and stops the stream and empties the queue. wakeLock_
 * guards stopping_ and alterations_. A second start() needs a stop() before it, and the sink must
 * live until stop() has returned.
 */
#include "tools/velmo-pipewire/PlugInCameraSource.h"

#include <pthread.h>

#include <cmath>

#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/mach/mach_time.h"

namespace velmo::pipewire {

using namespace std::chrono_literals;

PlugInCameraSource::PlugInCameraSource(cmio::PlugInCamera camera) : camera_(std::move(camera)) {}

// run() uses this object's members, so its thread has to be joined before they are destroyed.
PlugInCameraSource::~PlugInCameraSource() { stop(); }

CameraDescription PlugInCameraSource::describe(const cmio::PlugInCamera& camera) {
  CameraDescription description;
  description.name = camera.name;
  description.width = 1280;
  description.height = 720;
  description.framesPerSecond = 30;
  const CMIOObjectPropertyAddress formatAddress{kCMIOStreamPropertyFormatDescription, kCMIOObjectPropertyScopeGlobal,
                                                kCMIOObjectPropertyElementMain};
  CFTypeRef format = nullptr;
  UInt32 used = 0;
  if (camera.plugIn->getPropertyData(camera.stream, formatAddress, sizeof format, &used, &format) == 0 &&
      used == sizeof format && format) {
    // The property hands over a reference, which owned releases when the block ends. A size with a
    // zero or negative side is ignored, so 1280 x 720 stays as a pair.
    auto owned = cf::adopt(static_cast<CMFormatDescriptionRef>(format));
    const auto dimensions = CMVideoFormatDescriptionGetDimensions(owned.get());
    if (dimensions.width > 0 && dimensions.height > 0) {
      description.width = dimensions.width;
      description.height = dimensions.height;
    }
  }
  const CMIOObjectPropertyAddress rateAddress{kCMIOStreamPropertyFrameRate, kCMIOObjectPropertyScopeGlobal,
                                              kCMIOObjectPropertyElementMain};
  Float64 rate = 0;
  // NaN fails the comparisons too, and the range keeps the rounded value within an int. 29.97
  // becomes 30; 0.5 is refused and the default stays.
  if (camera.plugIn->getPropertyData(camera.stream, rateAddress, sizeof rate, &used, &rate) == 0 &&
      used == sizeof rate && rate >= 1 && rate <= 1000) {
    description.framesPerSecond = static_cast<int>(std::lround(rate));
  }
  return description;
}

std::string PlugInCameraSource::where() const {
  return "the plug-in " + camera_.plugIn->bundleIdentifier() + " (" + camera_.plugIn->bundlePath() + ")";
}

void PlugInCameraSource::start(CameraSink& sink) {
  {
    std::lock_guard guard(wakeLock_);
    stopping_ = false;
  }
  thread_ = std::thread([this, &sink] { run(sink); });
  pthread_setname_np(thread_.native_handle(), "plugin-source");
}

void PlugInCameraSource::stop() {
  {
    std::lock_guard guard(wakeLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PlugInCameraSource::setStreamingWanted(bool wanted) {
  // Only a change wakes the thread. The empty locked block makes the notification wait until the
  // thread is either before its check or asleep; without it, a change between the two would go
  // unnoticed until the wait times out.
  if (wanted_.exchange(wanted) == wanted) return;
  { std::lock_guard guard(wakeLock_); }
  wake_.notify_all();
}

void PlugInCameraSource::queueAltered(CMIOStreamID, void*, void* refCon) {
  auto* self = static_cast<PlugInCameraSource*>(refCon);
  {
    std::lock_guard guard(self->wakeLock_);
    ++self->alterations_;
  }
  self->wake_.notify_all();
}

void PlugInCameraSource::releaseQueued() {
  if (!queue_) return;
  cm::releaseAll(queue_.get());
}

void PlugInCameraSource::drain(CameraSink& sink) {
  while (const void* element = CMSimpleQueueDequeue(queue_.get())) {
    auto sample = cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(element)));
    auto* buffer = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample.get()));
    if (!buffer) continue;
    CameraPicture picture;
    picture.receivedHostTime = mach_absolute_time();
    // The image belongs to the sample, which is released at the end of this turn, so the picture
    // needs a reference of its own.
    picture.pixelBuffer = cf::Ref<CVPixelBufferRef>::retain(buffer);
    picture.pixelFormat = CVPixelBufferGetPixelFormatType(buffer);
    picture.width = static_cast<int>(CVPixelBufferGetWidth(buffer));
    picture.height = static_cast<int>(CVPixelBufferGetHeight(buffer));
    picture.bytesPerRow = CVPixelBufferGetBytesPerRow(buffer);
    const CMTime presented = CMSampleBufferGetPresentationTimeStamp(sample.get());
    if (CMTIME_IS_NUMERIC(presented) && presented.timescale > 0 && presented.value >= 0) {
      // A value of 45 at timescale 30 is 1.5 s, stored as 1500000000. Invalid, indefinite or
      // negative times leave the field at its default.
      picture.hostTimeNanos = static_cast<std::uint64_t>(CMTimeGetSeconds(presented) * 1e9);
    }
    // The plug-in's pictures are its own memory unless it made them shared.
    if (const int fd = CVPixelBufferGetIOSurfaceFileDescriptor(buffer); fd >= 0) {
      picture.surface = cmio::UniqueFd::duplicate(fd);
    }
    sink.picture(std::move(picture));
  }
}

void PlugInCameraSource::run(CameraSink& sink) {
  sink.cameraFound(describe(camera_));
  const OSStatus copied =
      camera_.plugIn->copyBufferQueue(camera_.stream, &PlugInCameraSource::queueAltered, this, queue_.put());
  if (copied != kCMIOHardwareNoError || !queue_) {
    sink.cameraLost("the plug-in camera \"" + camera_.name + "\" gives no buffer queue (status " +
                    std::to_string(copied) + ")");
  }
  bool streaming = false;
  bool startFailed = false;
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock guard(wakeLock_);
      const bool wantedNow = wanted_.load();
      // Without a stream, only a change of the wish or a stop wakes the thread;
      // a started stream wakes it with each sample.
      wake_.wait_for(guard, streaming ? 100ms : 1s, [&] {
        // The last condition starts the stream without a sleep when the wish came before the wait
        // began. After a failed start it is off, so the retry comes with the one-second timeout.
        return stopping_ || wanted_.load() != wantedNow || (streaming && alterations_ != seen) ||
               (wantedNow && !streaming && !startFailed);
      });
      if (stopping_) break;
      // Taken before the queue is drained: if seen is 5 and a sample arrives during drain(), the
      // count becomes 6 and the next wait returns at once. Several enqueues may share one wake-up,
      // since drain() empties the queue.
      seen = alterations_;
    }
    if (!queue_) continue;
    const bool wanted = wanted_.load();
    if (wanted && !streaming) {
      const OSStatus status = camera_.plugIn->startStream(camera_.device, camera_.stream);
      if (status != kCMIOHardwareNoError) {
        // Tried again once the wish changes, or after a second.
        if (!startFailed) {
          sink.cameraLost("cannot start the plug-in camera \"" + camera_.name + "\" (status " +
                          std::to_string(status) + ")");
        }
        startFailed = true;
        continue;
      }
      startFailed = false;
      streaming = true;
      starts_.fetch_add(1);
    } else if (!wanted && streaming) {
      streaming = false;
      stops_.fetch_add(1);
      startFailed = false;
      const OSStatus status = camera_.plugIn->stopStream(camera_.device, camera_.stream);
      if (status != kCMIOHardwareNoError) {
        sink.cameraLost("cannot stop the plug-in camera \"" + camera_.name + "\" (status " + std::to_string(status) +
                        ")");
      }
      // Samples left over from this run would otherwise be the first pictures of the next one.
      releaseQueued();
    } else if (!wanted) {
      startFailed = false;
    }
    if (streaming) drain(sink);
  }
  if (streaming) {
    camera_.plugIn->stopStream(camera_.device, camera_.stream);
    stops_.fetch_add(1);
  }
  if (queue_) {
    // No more wake-ups into this object.
    cf::Ref<CMSimpleQueueRef> again;
    // The plug-in holds this object as its callback argument, so the callback is cleared before
    // the thread ends and the object can go.
    camera_.plugIn->copyBufferQueue(camera_.stream, nullptr, nullptr, again.put());
    releaseQueued();
    queue_.reset();
  }
}

}  // namespace velmo::pipewire
