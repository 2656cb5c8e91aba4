#pragma once
// A camera-using program's link to the camera: a camera-service client (or
// a plug-in camera loaded into the program), the camera it found (first
// device, its first source stream, the active format) and the stream it
// started. The stream is stopped when the connection goes, so an
// early return never leaves the camera streaming for nobody.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/coremedia/CMTime.h"
#include "platform/coremediaio/client/CameraServiceClient.h"
#include "tools/camera-client/CameraAddress.h"
#include "tools/camera-client/FrameKind.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/camera-client/PlugInCameraClient.h"

namespace velmo::camera {

class CameraConnection {
 public:
  struct Camera {
    CameraServiceClient::Device device;
    CameraServiceClient::Stream stream;
    CameraServiceClient::Format format;     // the active one
    CMTime frameDuration = kCMTimeInvalid;  // the stream's, else the format's shortest
  };
  enum class Wait { sample, timedOut, failed };

  // Connects; the error names the socket and suggests starting the camera.
  static std::unique_ptr<CameraConnection> open(const CameraAddress& address, std::string* error);
  // A plug-in camera loaded into this process, taken with its queue.
  static std::unique_ptr<CameraConnection> openPlugIn(std::unique_ptr<PlugInCameraClient> source,
                                                      const cmio::PlugInCamera& camera, std::string* error);
  ~CameraConnection();
  CameraConnection(const CameraConnection&) = delete;
  CameraConnection& operator=(const CameraConnection&) = delete;

  // The camera service's client; only for a connection made by open().
  CameraServiceClient& client() { return *client_; }
  bool isPlugIn() const { return plugIn_ != nullptr; }

  // Finds the camera (the one named or with the id `wanted`, else the
  // first); false when the service has no such device with a stream.
  bool findCamera(std::string* error, const std::string& wanted = {});
  const Camera& camera() const { return *camera_; }
  // Seconds per frame of the camera, 1/60 when it gives none.
  double frameDurationSeconds() const;

  bool startStream(std::string* error);
  bool stopStream(std::string* error);

  // The next sample of the started stream (others are skipped).
  Wait nextSample(std::chrono::milliseconds timeout, CameraServiceSample* sample, std::string* error);

  std::uint64_t samplesDroppedHere() const;
  // '2vuy' pictures are live frames, 'BGRA' and '32ARGB' pictures status cards.
  static FrameKind kindOf(const CameraServiceSample& sample);
  // True when the picture's rows fit in `bytes` for its width and format.
  static bool geometryFits(const CameraServiceSample& sample, std::size_t bytes);
  // The reference sender's stamp in a live frame, if it has one.
  static std::optional<velmo::camera::FrameStamp> stampOf(const CameraServiceSample& sample,
                                                          std::span<const std::uint8_t> bytes);

 private:
  explicit CameraConnection(std::unique_ptr<CameraServiceClient> client) : client_(std::move(client)) {}
  explicit CameraConnection(std::unique_ptr<PlugInCameraClient> plugIn) : plugIn_(std::move(plugIn)) {}

  std::unique_ptr<CameraServiceClient> client_;  // one of these two
  std::unique_ptr<PlugInCameraClient> plugIn_;
  std::optional<Camera> camera_;
  bool streaming_ = false;
};

}  // namespace velmo::camera
