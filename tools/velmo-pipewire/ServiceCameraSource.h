#pragma once
// The extension's camera, reached through its camera service as any
// camera-using application does. Keeps looking for the service while it is
// away (and after it went away), starts the camera's stream while streaming
// is wanted and stops it otherwise, so an idle bridge costs the camera nothing.

#include <chrono>
#include <string>

#include "tools/camera-client/CameraAddress.h"
#include "tools/velmo-pipewire/ThreadedCameraSource.h"

namespace velmo::pipewire {

class ServiceCameraSource final : public ThreadedCameraSource {
 public:
  struct Options {
    camera::CameraAddress address;
    std::chrono::milliseconds retryInterval{250};  // between attempts to reach the service
    // How long a start waits for the service to tell the stream's surfaces.
    std::chrono::milliseconds surfaceWait{400};
    // False where every frame is copied anyway: the service is not asked
    // for its surfaces and no start waits for them.
    bool askSurfaces = true;
  };

  explicit ServiceCameraSource(Options options);
  ~ServiceCameraSource() override;

  std::string where() const override;
  bool tellsSurfaces() const override { return options_.askSurfaces; }

 private:
  void run(CameraSink& sink) override;

  const Options options_;
};

}  // namespace velmo::pipewire
