/*
 * Gives callers one way to find, start, read and stop a camera, whether it sits behind the camera
 * service or in a plug-in loaded into the process. A connection holds exactly one of the two
 * sources, and methods that differ between them branch on the plug-in pointer. The order is open()
 * and findCamera(), or openPlugIn() alone, which already fills in the camera; then startStream(),
 * repeated nextSample() calls and stopStream(). The static helpers at the end classify a sample
 * and check its memory layout before a stamp is read from its pixels.
 */
#include "tools/camera-client/CameraConnection.h"

#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/coremediaio/CameraServiceConversions.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "tools/camera-client/PlugInStreamFormat.h"

namespace velmo::camera {

namespace {
// Falls back to the domain and code when the error carries no text, so a message never ends in
// nothing after its colon.
std::string describe(const NSError& error) {
  return error.localizedDescription.empty()
             ? "unknown failure (" + error.domain + " " + std::to_string(error.code) + ")"
             : error.localizedDescription;
}
}  // namespace

// Chooses the explicit socket whenever its path is set and otherwise looks up the bundle
// identifier. On failure it writes the reason through `error`, which must not be null, and returns
// null.
std::unique_ptr<CameraConnection> CameraConnection::open(const CameraAddress& address, std::string* error) {
  NSError failure;
  auto client = address.socketPath.empty() ? CameraServiceClient::connect(address.bundleIdentifier, &failure)
                                           : CameraServiceClient::connectToSocket(address.socketPath, &failure);
  if (!client) {
    *error = describe(failure);
    if (failure.code == CameraServiceErrorNoService) error->append(" \u2014 is the camera extension running?");
    return nullptr;
  }
  // The constructors are private, so std::make_unique cannot reach them.
  return std::unique_ptr<CameraConnection>(new CameraConnection(std::move(client)));
}

// Takes over the source even when it fails: if the camera cannot be selected, the source is
// destroyed on return. The description is built from the plug-in's own properties, since there is
// no service to ask.
std::unique_ptr<CameraConnection> CameraConnection::openPlugIn(std::unique_ptr<PlugInCameraClient> source,
                                                               const cmio::PlugInCamera& camera, std::string* error) {
  if (!source->select(camera, error)) return nullptr;
  std::unique_ptr<CameraConnection> connection(new CameraConnection(std::move(source)));
  Camera found;
  found.device.name = camera.name;
  found.stream.name = camera.plugIn->stringProperty(camera.stream, kCMIOObjectPropertyName).value_or("(unnamed)");
  // Assumed until the plug-in reports a picture format; without one the subtype stays 2vuy and the
  // size keeps its defaults.
  found.format.mediaSubtype = kCVPixelFormatType_422YpCbCr8;
  const auto format = PlugInStreamFormat::read(*camera.plugIn, camera.stream);
  if (format.picture) {
    found.format.mediaSubtype = format.picture->mediaSubtype;
    found.format.width = format.picture->width;
    found.format.height = format.picture->height;
  }
  if (format.framesPerSecond && *format.framesPerSecond > 0) {
    // Rates of whole frames per second are exact at a timescale of 100 per frame.
    const auto timescale = static_cast<CMTimeScale>(*format.framesPerSecond * 100);
    found.frameDuration = CMTimeMake(100, timescale);
    found.format.minFrameDuration = found.format.maxFrameDuration = found.frameDuration;
  }
  connection->camera_ = std::move(found);
  return connection;
}

std::uint64_t CameraConnection::samplesDroppedHere() const {
  return plugIn_ ? plugIn_->samplesDroppedHere() : client_->samplesDroppedHere();
}

CameraConnection::~CameraConnection() {
  std::string ignored;
  // A destructor has nobody to report to, so a failed stop is dropped. stopStream() still has its
  // source here, because members are destroyed after this body.
  if (streaming_) stopStream(&ignored);
}

// Walks the devices in the service's order and settles on the first source stream that has a
// format. A device that matches `wanted` but has no such stream is passed over, and the search
// ends in the "no camera" error. A plug-in camera was chosen in openPlugIn(), so `wanted` plays no
// part there.
bool CameraConnection::findCamera(std::string* error, const std::string& wanted) {
  if (plugIn_) return camera_.has_value();
  NSError failure;
  const auto devices = client_->devices({}, &failure);
  if (!devices) {
    *error = "cannot list the camera's devices: " + describe(failure);
    return false;
  }
  for (const auto& device : *devices) {
    if (!wanted.empty() && device.name != wanted && cmio::uuidText(device.deviceID) != wanted) continue;
    const auto streams = client_->streams(device.deviceID, &failure);
    if (!streams) {
      *error = "cannot list the streams of \"" + device.name + "\": " + describe(failure);
      return false;
    }
    for (const auto& stream : *streams) {
      if (stream.direction != CMIOExtensionStreamDirection::source || stream.formats.empty()) continue;
      // Starts from the first format and no duration; the stream's properties refine both below.
      // Failing to read them is not an error, and these values then stand.
      Camera camera{device, stream, stream.formats.front(), kCMTimeInvalid};
      const auto properties =
          client_->properties(CameraServiceClient::Target::stream, stream.streamID,
                              {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration},
                              &failure);
      if (properties) {
        const auto index = cmio::integerProperty(*properties, CMIOExtensionPropertyStreamActiveFormatIndex);
        // The index is used only when it falls inside the list: with three formats 0 to 2 count,
        // while -1 or 3 keeps the first format.
        if (index && *index >= 0 && static_cast<std::size_t>(*index) < stream.formats.size()) {
          camera.format = stream.formats[static_cast<std::size_t>(*index)];
        }
        if (const auto duration = cmio::timeProperty(*properties, CMIOExtensionPropertyStreamFrameDuration)) {
          camera.frameDuration = *duration;
        }
      }
      // Runs after the active format is settled, so the fallback duration belongs to that format
      // and not to the first one.
      if (!CMTIME_IS_NUMERIC(camera.frameDuration)) camera.frameDuration = camera.format.minFrameDuration;
      camera_ = std::move(camera);
      return true;
    }
  }
  if (!wanted.empty()) {
    *error = "the camera service has no camera \"" + wanted + "\"";
    return false;
  }
  *error =
      devices->empty() ? "the camera service publishes no device" : "the camera service's devices have no video stream";
  return false;
}

double CameraConnection::frameDurationSeconds() const {
  // An invalid, indefinite or zero duration falls through to 1/60, so callers can divide by the
  // result or wait on it.
  if (camera_ && CMTIME_IS_NUMERIC(camera_->frameDuration)) {
    const double seconds = CMTimeGetSeconds(camera_->frameDuration);
    if (seconds > 0) return seconds;
  }
  return 1.0 / 60.0;
}

// Needs a camera: the service path reads camera_ without a check, so findCamera() must have
// succeeded first.
bool CameraConnection::startStream(std::string* error) {
  if (plugIn_) {
    streaming_ = plugIn_->start(error);
    return streaming_;
  }
  NSError failure;
  if (!client_->startStream(camera_->stream.streamID, &failure)) {
    *error = "cannot start the stream \"" + camera_->stream.name + "\": " + describe(failure);
    return false;
  }
  streaming_ = true;
  return true;
}

bool CameraConnection::stopStream(std::string* error) {
  if (!streaming_) return true;
  // Cleared before the stop is tried, so a failed stop is reported once and not repeated by the
  // destructor. Stopping a stream that is not running succeeds.
  streaming_ = false;
  if (plugIn_) return plugIn_->stop(error);
  NSError failure;
  if (!client_->stopStream(camera_->stream.streamID, &failure)) {
    *error = "cannot stop the stream \"" + camera_->stream.name + "\": " + describe(failure);
    return false;
  }
  return true;
}

CameraConnection::Wait CameraConnection::nextSample(std::chrono::milliseconds timeout, CameraServiceSample* sample,
                                                    std::string* error) {
  if (plugIn_) {
    auto next = plugIn_->nextSample(timeout);
    // A plug-in source has no separate failure result here; having no sample always reads as a
    // time-out and leaves `error` untouched.
    if (!next) return Wait::timedOut;
    *sample = std::move(*next);
    return Wait::sample;
  }
  // Fixed before the loop so that skipped samples use up the time-out instead of restarting it:
  // with 100 ms given and a foreign sample after 30 ms, the next wait is 70 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    NSError failure;
    // The remainder turns negative once skipped samples have used up the time, so it is clamped to
    // zero and the client is asked without further waiting.
    auto next = client_->nextSample(std::max(left, std::chrono::milliseconds(0)), &failure);
    if (!next) {
      if (failure.code == CameraServiceErrorTimedOut) return Wait::timedOut;
      *error = "the camera stopped delivering: " + describe(failure);
      return Wait::failed;
    }
    // Samples of other streams and samples without a picture are passed over, so a returned
    // service sample always has a pixel buffer.
    if (next->streamID != camera_->stream.streamID || !next->pixelBuffer) continue;
    *sample = std::move(*next);
    return Wait::sample;
  }
}

FrameKind CameraConnection::kindOf(const CameraServiceSample& sample) {
  switch (sample.mediaSubtype) {
    case kCVPixelFormatType_422YpCbCr8:
      return FrameKind::live;
    case kCVPixelFormatType_32BGRA:
      return FrameKind::card;
    case kCVPixelFormatType_32ARGB:
      return FrameKind::card;
    default:
      return FrameKind::other;
  }
}

bool CameraConnection::geometryFits(const CameraServiceSample& sample, std::size_t bytes) {
  // Height must be positive before the subtraction below, or height - 1 would wrap around. The
  // width must be even because 2vuy stores pixels in pairs that share their colour; the rule is
  // applied to cards as well.
  if (sample.width <= 0 || sample.height <= 0 || sample.width % 2 != 0) return false;
  // Cards take four bytes per pixel; live frames, and unrecognised formats with them, are counted
  // at two.
  const std::size_t perPixel = kindOf(sample) == FrameKind::card ? 4 : 2;
  const auto width = static_cast<std::size_t>(sample.width);
  const auto height = static_cast<std::size_t>(sample.height);
  // The last row needs only its visible bytes, not its padding. A 4 by 2 live picture with 16
  // bytes per row needs 16 + 8 = 24 bytes, not 32.
  return sample.bytesPerRow >= perPixel * width && sample.bytesPerRow * (height - 1) + perPixel * width <= bytes;
}

std::optional<velmo::camera::FrameStamp> CameraConnection::stampOf(const CameraServiceSample& sample,
                                                                   std::span<const std::uint8_t> bytes) {
  // The geometry is checked before decoding, so the decoder is handed only pictures whose rows lie
  // inside `bytes`. Status cards are turned away first, as their pixels are not 2vuy.
  if (kindOf(sample) != FrameKind::live || !geometryFits(sample, bytes.size())) return std::nullopt;
  return velmo::camera::FrameStamp::decode2vuy(bytes, sample.width, sample.bytesPerRow);
}

}  // namespace velmo::camera
