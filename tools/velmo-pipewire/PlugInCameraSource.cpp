#include "tools/velmo-pipewire/PlugInCameraSource.h"

#include <cmath>

#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/corevideo/CVPixelBufferSurface.h"
#include "tools/camera-client/PlugInStreamFormat.h"

namespace velmo::pipewire {

using namespace std::chrono_literals;

PlugInCameraSource::PlugInCameraSource(cmio::PlugInCamera camera)
    : ThreadedCameraSource("plugin-source"), stream_(std::move(camera)) {}

// run() uses this object's members, so its thread has to be joined before they are destroyed.
PlugInCameraSource::~PlugInCameraSource() { stop(); }

CameraDescription PlugInCameraSource::describe(const cmio::PlugInCamera& camera) {
  CameraDescription description;
  description.name = camera.name;
  description.width = 1280;
  description.height = 720;
  description.framesPerSecond = 30;
  const auto format = camera::PlugInStreamFormat::read(*camera.plugIn, camera.stream);
  if (format.picture && format.picture->width > 0 && format.picture->height > 0) {
    description.width = format.picture->width;
    description.height = format.picture->height;
  }
  if (const auto rate = format.framesPerSecond; rate && *rate >= 1 && *rate <= 1000) {
    description.framesPerSecond = static_cast<int>(std::lround(*rate));
  }
  return description;
}

std::string PlugInCameraSource::where() const {
  const auto& camera = stream_.camera();
  return "the plug-in " + camera.plugIn->bundleIdentifier() + " (" + camera.plugIn->bundlePath() + ")";
}

void PlugInCameraSource::queueAltered(CMIOStreamID, void*, void* refCon) {
  auto* self = static_cast<PlugInCameraSource*>(refCon);
  self->wake([self] { self->alterations_.fetch_add(1); });
}

void PlugInCameraSource::drain(CameraSink& sink) {
  while (auto sample = stream_.dequeue()) {
    auto picture = CameraPicture::of(std::move(*sample));
    // The plug-in's pictures are its own memory unless it made them shared.
    picture.surfaceIdentity = cmio::identityOf(CVPixelBufferGetIOSurfaceFileDescriptor(picture.pixelBuffer.get()));
    sink.picture(std::move(picture));
  }
}

void PlugInCameraSource::run(CameraSink& sink) {
  const auto& camera = stream_.camera();
  sink.cameraFound(describe(camera));
  std::string error;
  if (!stream_.takeQueue(&PlugInCameraSource::queueAltered, this, &error)) sink.cameraLost(error);
  bool streaming = false;
  bool startFailed = false;
  std::uint64_t seen = 0;
  for (;;) {
    // Without a stream, only a change of the wish or a stop wakes the thread;
    // a started stream wakes it with each sample.
    if (!pause(streaming ? 100ms : 1s, [&] {
          return (streaming && alterations_.load() != seen) || (wanted() && !streaming && !startFailed);
        })) {
      break;
    }
    seen = alterations_.load();
    if (!stream_.hasQueue()) continue;
    const bool wish = wanted();
    if (wish && !streaming) {
      if (!stream_.start(&error)) {
        // Tried again once the wish changes, or after a second.
        if (!startFailed) sink.cameraLost(error);
        startFailed = true;
        continue;
      }
      startFailed = false;
      streaming = true;
      countStart();
    } else if (!wish && streaming) {
      streaming = false;
      startFailed = false;
      if (!stream_.stop(&error)) sink.cameraLost(error);
      stream_.discardQueued();
      countStop();  // once the plug-in has stopped, so that a stop counted is a stop done
    } else if (!wish) {
      startFailed = false;
    }
    if (streaming) drain(sink);
  }
  if (streaming) {
    stream_.stop(&error);
    countStop();
  }
  // No more wake-ups into this object.
  stream_.releaseQueue();
}

}  // namespace velmo::pipewire
