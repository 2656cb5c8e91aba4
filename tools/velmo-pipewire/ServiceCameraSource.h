#pragma once
// The extension's camera, reached through its camera service as any
// camera-using application does. Keeps looking for the service while it is
// away (and after it went away), starts the camera's stream while streaming
// is wanted and stops it otherwise, so an idle bridge costs the camera nothing.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/camera-client/CameraConnection.h"
#include "tools/velmo-pipewire/CameraSource.h"

namespace velmo::pipewire {

class ServiceCameraSource final : public CameraSource {
 public:
  struct Options {
    camera::CameraAddress address;
    std::chrono::milliseconds retryInterval{250};  // between attempts to reach the service
  };

  explicit ServiceCameraSource(Options options);
  ~ServiceCameraSource() override;

  void start(CameraSink& sink) override;
  void stop() override;
  void setStreamingWanted(bool wanted) override;
  std::string where() const override;

  // Times the camera's stream was started and stopped, for tests and the benchmark.
  std::uint64_t streamStarts() const { return starts_.load(); }
  std::uint64_t streamStops() const { return stops_.load(); }

 private:
  void run(CameraSink& sink);
  // Waits up to `timeout`, or less when stopped or when streaming is wanted otherwise.
  void pause(std::chrono::milliseconds timeout);

  const Options options_;
  std::atomic<bool> wanted_{false};
  std::atomic<std::uint64_t> starts_{0}, stops_{0};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by wakeLock_
  std::thread thread_;     // started and joined by the owner's thread
};

}  // namespace velmo::pipewire
