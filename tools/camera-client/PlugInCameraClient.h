#pragma once
// A camera-using program's side of the camera plug-ins loaded into itself,
// as CameraServiceClient is its side of the camera service: the loader over
// the plug-ins folder, the chosen camera's stream, and its samples in the
// same shape the camera service delivers them. The queue-altered callback
// wakes the main run loop, which the waiting thread runs so that the
// plug-in's link retries (main run loop) fire too.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coremediaio/client/CameraServiceSample.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "tools/camera-client/PlugInCameraStream.h"

namespace velmo::camera {

class PlugInCameraClient {
 public:
  // Loads every plug-in bundle of `folder`; a folder that does not exist has none.
  // The process's plug-ins folders: the per-user one, then the system-wide one.
  PlugInCameraClient();
  explicit PlugInCameraClient(const std::string& folder);
  ~PlugInCameraClient() = default;
  PlugInCameraClient(const PlugInCameraClient&) = delete;
  PlugInCameraClient& operator=(const PlugInCameraClient&) = delete;

  const std::vector<cmio::PlugInCamera>& cameras() const { return cameras_; }
  // Why bundles were skipped.
  const std::vector<std::string>& messages() const { return loader_->messages(); }

  // Takes `camera` (one of cameras()) and its buffer queue.
  bool select(const cmio::PlugInCamera& camera, std::string* error);
  bool start(std::string* error) { return stream_->start(error); }
  bool stop(std::string* error) { return stream_ ? stream_->stop(error) : true; }
  // The next sample, or nothing when none came within `timeout`.
  std::optional<CameraServiceSample> nextSample(std::chrono::milliseconds timeout);
  std::uint64_t samplesDroppedHere() const { return 0; }

 private:
  static void queueAltered(CMIOStreamID stream, void* token, void* refCon);

  std::unique_ptr<cmio::PlugInLoader> loader_;
  std::vector<cmio::PlugInCamera> cameras_;
  std::unique_ptr<PlugInCameraStream> stream_;  // the selected camera's; goes before the loader
};

}  // namespace velmo::camera
