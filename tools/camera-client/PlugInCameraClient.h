#pragma once
// velmo-camera's side of the camera plug-ins loaded into itself: the loader
// over the plug-ins folder, the chosen camera's buffer queue, and its samples
// in the same shape the camera service delivers them. The queue-altered
// callback wakes the main run loop, which the waiting thread runs so that the
// plug-in's link retries (main run loop) fire too.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coremediaio/client/CameraServiceSample.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"

namespace velmo::camera {

class PlugInCameraClient {
 public:
  // Loads every plug-in bundle of `folder`; a folder that does not exist has none.
  explicit PlugInCameraClient(const std::string& folder);
  ~PlugInCameraClient();
  PlugInCameraClient(const PlugInCameraClient&) = delete;
  PlugInCameraClient& operator=(const PlugInCameraClient&) = delete;

  const std::vector<cmio::PlugInCamera>& cameras() const { return cameras_; }
  // Why bundles were skipped.
  const std::vector<std::string>& messages() const { return loader_->messages(); }

  // Takes `camera` (one of cameras()) and its buffer queue.
  bool select(const cmio::PlugInCamera& camera, std::string* error);
  const cmio::PlugInCamera& selected() const { return selected_; }
  bool start(std::string* error);
  bool stop(std::string* error);
  // The next sample, or nothing when none came within `timeout`.
  std::optional<CameraServiceSample> nextSample(std::chrono::milliseconds timeout);
  std::uint64_t samplesDroppedHere() const { return 0; }

 private:
  static void queueAltered(CMIOStreamID stream, void* token, void* refCon);

  std::unique_ptr<cmio::PlugInLoader> loader_;
  std::vector<cmio::PlugInCamera> cameras_;
  cmio::PlugInCamera selected_;
  cf::Ref<CMSimpleQueueRef> queue_;  // the caller's thread; the plug-in's tick only enqueues
  bool streaming_ = false;
};

}  // namespace velmo::camera
