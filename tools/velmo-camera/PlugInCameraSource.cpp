/*
 * Loads camera plug-ins from a folder and delivers one camera's pictures by polling its buffer
 * queue. The order is select(), which obtains the queue, then start(), repeated nextSample() and
 * stop(). The plug-in's queue callback carries no data; it only wakes the main run loop, and
 * nextSample() does the dequeuing. Destruction stops a running stream and releases what is left in
 * the queue.
 */
#include "tools/velmo-camera/PlugInCameraSource.h"

#include <filesystem>
#include <thread>
#include <system_error>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/CMIOSampleBuffer.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/mach/mach_time.h"

namespace velmo::camera {

PlugInCameraSource::PlugInCameraSource(const std::string& folder) : loader_(std::make_unique<cmio::PlugInLoader>()) {
  // The error_code overload keeps a missing or unreadable folder from throwing; nothing is loaded
  // from it then.
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) loader_->loadFolder(folder);
  cameras_ = loader_->cameras();
}

PlugInCameraSource::~PlugInCameraSource() {
  std::string ignored;
  stop(&ignored);
  // The queue does not own its elements, so buffers nobody dequeued have to be released by hand,
  // after the stream has been stopped.
  if (queue_) {
    cm::releaseAll(queue_.get());
  }
}

bool PlugInCameraSource::select(const cmio::PlugInCamera& camera, std::string* error) {
  // Stored even when the call below fails, so start() must follow only a successful select().
  selected_ = camera;
  const OSStatus status =
      camera.plugIn->copyBufferQueue(camera.stream, &PlugInCameraSource::queueAltered, nullptr, queue_.put());
  if (status != kCMIOHardwareNoError || !queue_) {
    *error = "the plug-in camera \"" + camera.name + "\" gives no buffer queue (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

bool PlugInCameraSource::start(std::string* error) {
  const OSStatus status = selected_.plugIn->startStream(selected_.device, selected_.stream);
  if (status != kCMIOHardwareNoError) {
    *error = "cannot start the plug-in camera \"" + selected_.name + "\" (status " + std::to_string(status) + ")";
    return false;
  }
  // Set only on success, so that stop() and the destructor do not stop a stream that never
  // started.
  streaming_ = true;
  return true;
}

bool PlugInCameraSource::stop(std::string* error) {
  if (!streaming_) return true;
  // Cleared before the call: a failed stop is reported once and not tried again by the destructor.
  streaming_ = false;
  const OSStatus status = selected_.plugIn->stopStream(selected_.device, selected_.stream);
  if (status != kCMIOHardwareNoError) {
    *error = "cannot stop the plug-in camera \"" + selected_.name + "\" (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

void PlugInCameraSource::queueAltered(CMIOStreamID, void*, void*) {
  // Ends the waiting thread's run of the main run loop at once.
  CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [] {});
  // Queuing a block does not by itself wake a sleeping run loop.
  CFRunLoopWakeUp(CFRunLoopGetMain());
}

std::optional<CameraServiceSample> PlugInCameraSource::nextSample(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool onMainThread = CFRunLoopGetCurrent() == CFRunLoopGetMain();
  for (;;) {
    // The dequeued buffer comes with a reference that this object takes over, so it is released on
    // every path, including the skip below.
    auto sampleBuffer =
        cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue_.get()))));
    if (sampleBuffer) {
      CameraServiceSample sample;
      sample.receivedHostTime = mach_absolute_time();
      auto picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sampleBuffer.get()));
      // A buffer without a picture is dropped and the queue is tried again at once, without a
      // wait.
      if (!picture) continue;
      // The picture needs its own reference because the sample buffer around it is released on
      // return.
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
      return sample;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    // Checked after the dequeue, so a timeout of zero still takes a sample that is already
    // waiting.
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    // In seconds: 10 ms at most, or less near the deadline, such as 0.004 with 4 ms left.
    const double slice = std::min(0.01, std::chrono::duration<double>(left).count());
    // The main thread must keep serving its run loop while it waits. The queue callback wakes only
    // that loop, so another thread finds new samples by polling between short sleeps.
    if (onMainThread) {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, slice, true);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(slice));
    }
  }
}

}  // namespace velmo::camera
