#pragma once
// One camera of a plug-in loaded into this process, as a camera-using
// program drives its stream: takes the stream's buffer queue, starts and
// stops the stream, and hands each queued sample over in the shape the camera
// service delivers its samples.
//
// Threads: the owner's thread does everything here; the plug-in's tick only
// enqueues and calls the altered callback given to takeQueue.

#include <optional>
#include <string>

#include "platform/coremedia/CMSimpleQueue.h"
#include "platform/coremediaio/client/CameraServiceSample.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"

namespace velmo::camera {

class PlugInCameraStream {
 public:
  // `camera` is borrowed from a loader that outlives this stream.
  explicit PlugInCameraStream(cmio::PlugInCamera camera) : camera_(std::move(camera)) {}
  // Stops the stream and lets go of what the queue still holds.
  ~PlugInCameraStream();
  PlugInCameraStream(const PlugInCameraStream&) = delete;
  PlugInCameraStream& operator=(const PlugInCameraStream&) = delete;

  const cmio::PlugInCamera& camera() const { return camera_; }

  // Takes the stream's buffer queue; `altered` is called with `refCon` on
  // the plug-in's thread whenever the queue changes.
  bool takeQueue(CMIODeviceStreamQueueAlteredProc altered, void* refCon, std::string* error);
  bool hasQueue() const { return queue_ != nullptr; }
  // Asks the plug-in for the queue again without a callback, so that no
  // more calls reach the one given to takeQueue, and lets the queue go.
  void releaseQueue();

  bool start(std::string* error);
  // True when the stream was not running.
  bool stop(std::string* error);

  // The next queued sample with a picture, or nothing when none is queued.
  std::optional<CameraServiceSample> dequeue();
  // Lets go of every queued sample.
  void discardQueued();

 private:
  const cmio::PlugInCamera camera_;
  cf::Ref<CMSimpleQueueRef> queue_;
  bool streaming_ = false;
};

}  // namespace velmo::camera
