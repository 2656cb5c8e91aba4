/*
 * Turns the sample buffers a plug-in puts on its stream's queue into CameraServiceSample values.
 * takeQueue must succeed before dequeue can return anything, while start and stop work on the
 * stream alone and share only the streaming_ flag. Both the destructor and releaseQueue empty the
 * queue through discardQueued, because its elements are bare pointers that each carry a reference.
 */
#include "tools/camera-client/PlugInCameraStream.h"

#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/CMIOSampleBuffer.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/mach/mach_time.h"

namespace velmo::camera {

PlugInCameraStream::~PlugInCameraStream() {
  std::string ignored;
  stop(&ignored);
  discardQueued();
}

bool PlugInCameraStream::takeQueue(CMIODeviceStreamQueueAlteredProc altered, void* refCon, std::string* error) {
  const OSStatus status = camera_.plugIn->copyBufferQueue(camera_.stream, altered, refCon, queue_.put());
  if (status != kCMIOHardwareNoError || !queue_) {
    *error =
        "the plug-in camera \"" + camera_.name + "\" gives no buffer queue (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

void PlugInCameraStream::releaseQueue() {
  if (!queue_) return;
  // The repeated call has to be given somewhere to put a queue. This local takes it and drops it
  // on return, and queue_ stays valid for the discard below.
  cf::Ref<CMSimpleQueueRef> again;
  camera_.plugIn->copyBufferQueue(camera_.stream, nullptr, nullptr, again.put());
  discardQueued();
  queue_.reset();
}

bool PlugInCameraStream::start(std::string* error) {
  const OSStatus status = camera_.plugIn->startStream(camera_.device, camera_.stream);
  if (status != kCMIOHardwareNoError) {
    *error = "cannot start the plug-in camera \"" + camera_.name + "\" (status " + std::to_string(status) + ")";
    return false;
  }
  streaming_ = true;
  return true;
}

bool PlugInCameraStream::stop(std::string* error) {
  if (!streaming_) return true;
  // Cleared before the plug-in is asked, so a failed stop is reported once. A later stop,
  // including the destructor's, returns true without calling the plug-in again.
  streaming_ = false;
  const OSStatus status = camera_.plugIn->stopStream(camera_.device, camera_.stream);
  if (status != kCMIOHardwareNoError) {
    *error = "cannot stop the plug-in camera \"" + camera_.name + "\" (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

std::optional<CameraServiceSample> PlugInCameraStream::dequeue() {
  if (!queue_) return std::nullopt;
  while (const void* element = CMSimpleQueueDequeue(queue_.get())) {
    // The queue does not manage its elements' references, so the dequeued one is taken over here
    // and released on every way out of the iteration, including the `continue` below.
    auto sampleBuffer = cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(element)));
    CameraServiceSample sample;
    sample.receivedHostTime = mach_absolute_time();
    auto picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sampleBuffer.get()));
    if (!picture) continue;
    sample.pixelBuffer = cf::Ref<CVPixelBufferRef>::retain(picture);
    sample.sequenceNumber = CMIOSampleBufferGetSequenceNumber(sampleBuffer.get());
    sample.discontinuityFlags = CMIOSampleBufferGetDiscontinuityFlags(sampleBuffer.get());
    sample.mediaSubtype = CVPixelBufferGetPixelFormatType(picture);
    sample.width = static_cast<std::int32_t>(CVPixelBufferGetWidth(picture));
    sample.height = static_cast<std::int32_t>(CVPixelBufferGetHeight(picture));
    sample.bytesPerRow = CVPixelBufferGetBytesPerRow(picture);
    sample.dataSize = CVPixelBufferGetDataSize(picture);
    sample.presentationTimeStamp = CMSampleBufferGetPresentationTimeStamp(sampleBuffer.get());
    sample.duration = CMSampleBufferGetDuration(sampleBuffer.get());
    // The plug-in's presentation times are host times.
    const CMTime presented = sample.presentationTimeStamp;
    // Invalid, indefinite and negative times leave the field unset, since a negative double has no
    // defined conversion to an unsigned integer. A time of 3/2 becomes 1.5 s and then 1500000000
    // ns.
    if (CMTIME_IS_NUMERIC(presented) && presented.timescale > 0 && presented.value >= 0) {
      sample.hostTimeInNanoseconds = static_cast<std::uint64_t>(CMTimeGetSeconds(presented) * 1e9);
    }
    return sample;
  }
  return std::nullopt;
}

void PlugInCameraStream::discardQueued() {
  if (!queue_) return;
  cm::releaseAll(queue_.get());
}

}  // namespace velmo::camera
