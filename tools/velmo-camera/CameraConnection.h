#pragma once
// velmo-camera's link to the camera: a camera-service client, the camera it
// found (first device, its first source stream, the active format) and the
// stream it started. The stream is stopped when the connection goes, so an
// early return never leaves the camera streaming for nobody.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/coremedia/CMTime.h"
#include "platform/coremediaio/CameraServiceClient.h"
#include "platform/coremediaio/CameraServicePath.h"
#include "tools/velmo-camera/FrameStatistics.h"
#include "tools/velmo-sender/FrameStamp.h"

namespace velmo::camera {

// Where the camera service listens: a bundle identifier's socket in the
// runtime folder, or an explicit socket path (which wins when set).
struct CameraAddress {
  std::string bundleIdentifier = cmio::kDefaultCameraExtensionBundleIdentifier;
  std::string socketPath;
};

class CameraConnection {
 public:
  struct Camera {
    CameraServiceClient::Device device;
    CameraServiceClient::Stream stream;
    CameraServiceClient::Format format;  // the active one
    CMTime frameDuration = kCMTimeInvalid;  // the stream's, else the format's shortest
  };
  enum class Wait { sample, timedOut, failed };

  // Connects; the error names the socket and suggests starting the camera.
  static std::unique_ptr<CameraConnection> open(const CameraAddress& address, std::string* error);
  ~CameraConnection();
  CameraConnection(const CameraConnection&) = delete;
  CameraConnection& operator=(const CameraConnection&) = delete;

  CameraServiceClient& client() { return *client_; }

  // Finds the camera; false when the service has no device with a stream.
  bool findCamera(std::string* error);
  const Camera& camera() const { return *camera_; }
  // Seconds per frame of the camera, 1/60 when it gives none.
  double frameDurationSeconds() const;

  bool startStream(std::string* error);
  bool stopStream(std::string* error);

  // The next sample of the started stream (others are skipped).
  Wait nextSample(std::chrono::milliseconds timeout, CameraServiceSample* sample, std::string* error);

  // '2vuy' pictures are live frames, 'BGRA' pictures status cards.
  static FrameKind kindOf(const CameraServiceSample& sample);
  // True when the picture's rows fit in `bytes` for its width and format.
  static bool geometryFits(const CameraServiceSample& sample, std::size_t bytes);
  // The reference sender's stamp in a live frame, if it has one.
  static std::optional<velmo::sender::FrameStamp> stampOf(const CameraServiceSample& sample,
                                                          std::span<const std::uint8_t> bytes);

 private:
  explicit CameraConnection(std::unique_ptr<CameraServiceClient> client) : client_(std::move(client)) {}

  std::unique_ptr<CameraServiceClient> client_;
  std::optional<Camera> camera_;
  bool streaming_ = false;
};

}  // namespace velmo::camera
