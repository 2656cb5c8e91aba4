#pragma once
// What the PipeWire bridge needs of a camera, whichever way the camera is
// reached (the extension's camera service, or a plug-in loaded here):
// who it is once found, its pictures while it streams, and when it is gone.
// A source runs on a thread of its own (see ThreadedCameraSource) and starts
// its camera's stream only while streaming is wanted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/corefoundation/CFBase.h"
#include "platform/coremediaio/client/CameraServiceSample.h"
#include "platform/coremediaio/wire/SurfaceIdentity.h"
#include "platform/coremediaio/wire/UniqueFd.h"
#include "platform/corevideo/CVPixelBuffer.h"

namespace velmo::pipewire {

struct CameraDescription {
  std::string name;         // the device's name, e.g. "Camera (Velmo Rooom Device)"
  int framesPerSecond = 0;  // the stream's rate
  int width = 0;
  int height = 0;
};

// One picture of the camera: a read-only pixel buffer (live frames '2vuy',
// status cards 'BGRA' or 32-bit ARGB) and when it was made and received.
struct CameraPicture {
  cf::Ref<CVPixelBufferRef> pixelBuffer;
  OSType pixelFormat = 0;
  int width = 0;
  int height = 0;
  std::size_t bytesPerRow = 0;
  std::uint64_t hostTimeNanos = 0;     // the camera's presentation time
  std::uint64_t receivedHostTime = 0;  // host clock, when it reached this process
  // Which shared memory the picture lies in, when it is shared: a PipeWire
  // buffer made over that memory (from the surfaces the camera told) can
  // then carry it instead of a copy. No descriptor per picture: the node
  // holds one of each told surface already.
  std::optional<cmio::SurfaceIdentity> surfaceIdentity;

  // The picture of a camera's sample, with the shared memory it came in.
  static CameraPicture of(CameraServiceSample sample) {
    CameraPicture picture;
    picture.pixelFormat = sample.mediaSubtype;
    picture.width = sample.width;
    picture.height = sample.height;
    picture.bytesPerRow = sample.bytesPerRow;
    picture.hostTimeNanos = sample.hostTimeInNanoseconds;
    picture.receivedHostTime = sample.receivedHostTime;
    picture.pixelBuffer = std::move(sample.pixelBuffer);
    picture.surfaceIdentity = sample.surfaceIdentity;
    return picture;
  }
};

// Called on the source's own thread.
class CameraSink {
 public:
  virtual ~CameraSink() = default;
  virtual void cameraFound(const CameraDescription& camera) = 0;
  // Once per start of the camera's stream, before its pictures: the
  // surfaces the camera said its pictures will lie in (none when it said
  // nothing in time). Only from sources whose tellsSurfaces() holds.
  virtual void surfaces(std::vector<cmio::UniqueFd> surfaces) = 0;
  virtual void picture(CameraPicture picture) = 0;
  virtual void cameraLost(const std::string& why) = 0;
};

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  // Starts the source's thread; it looks for the camera until stop().
  virtual void start(CameraSink& sink) = 0;
  // Ends the thread, stopping the camera's stream first. Idempotent.
  virtual void stop() = 0;
  // Any thread: whether a consumer wants pictures, so the camera streams.
  virtual void setStreamingWanted(bool wanted) = 0;
  // Whether the source reports its camera's surfaces (CameraSink::surfaces)
  // each time the stream starts.
  virtual bool tellsSurfaces() const { return false; }
  // Where the source looks, for messages ("the camera service at ...").
  virtual std::string where() const = 0;
};

}  // namespace velmo::pipewire
