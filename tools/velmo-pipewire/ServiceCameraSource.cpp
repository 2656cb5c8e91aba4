/*
 * Runs a single loop that reaches the camera service, keeps the stream in step with what the
 * consumer wants and hands each sample to the sink as a picture. A pass first opens a connection
 * if there is none, then starts or stops the stream, then waits for a sample or pauses. Any
 * failure once connected drops the connection, so the next pass begins again with opening. The
 * connection and the streaming flag are locals of run(), so only the source's thread touches them.
 */
#include "tools/velmo-pipewire/ServiceCameraSource.h"

#include <cmath>

#include "platform/coremediaio/wire/CameraServicePath.h"
#include "tools/camera-client/CameraConnection.h"

namespace velmo::pipewire {

using namespace std::chrono_literals;

ServiceCameraSource::ServiceCameraSource(Options options)
    : ThreadedCameraSource("camera-source"), options_(std::move(options)) {}

ServiceCameraSource::~ServiceCameraSource() { stop(); }

std::string ServiceCameraSource::where() const {
  if (!options_.address.socketPath.empty()) return "the camera service at " + options_.address.socketPath;
  std::string path, error;
  if (cmio::cameraServiceSocketPath(options_.address.bundleIdentifier, &path, &error)) {
    return "the camera service at " + path;
  }
  return "the camera service of " + options_.address.bundleIdentifier;
}

void ServiceCameraSource::run(CameraSink& sink) {
  std::unique_ptr<camera::CameraConnection> connection;
  bool streaming = false;
  std::string lastProblem;
  // Counts a stop only for a stream that was running, which keeps starts and stops paired: a
  // startStream that fails adds neither.
  auto lose = [&](const std::string& why) {
    connection.reset();
    if (streaming) countStop();
    streaming = false;
    sink.cameraLost(why);
  };
  // Reported once per kind of trouble, not on every retry.
  auto problem = [&](const std::string& why) {
    if (why != lastProblem) sink.cameraLost(why);
    lastProblem = why;
  };
  for (;;) {
    if (stopping()) break;
    if (!connection) {
      std::string error;
      auto opened = camera::CameraConnection::open(options_.address, &error);
      if (!opened) {
        problem(error);
        pause(options_.retryInterval);
        continue;
      }
      if (!opened->findCamera(&error, options_.address.camera)) {
        // A service that answers without a usable camera is asked again less
        // often: each attempt is a client connecting to it.
        opened.reset();
        problem(error);
        // 2 s with the default interval of 250 ms; stop() or a change of the wish ends it sooner.
        pause(8 * options_.retryInterval);
        continue;
      }
      NSError failure;
      if (options_.askSurfaces && !opened->client().wantStreamSurfaces(&failure)) {
        problem("cannot ask the camera service for its surfaces: " + failure.localizedDescription);
        pause(options_.retryInterval);
        continue;
      }
      // Pictures are known by their surface's identity; a descriptor per
      // sample would only be closed again here.
      opened->client().setSurfaceDescriptorsPerSample(false);
      connection = std::move(opened);
      // Forgotten on success, so the same trouble is reported again if it returns after this
      // connection.
      lastProblem.clear();
      const auto& found = connection->camera();
      CameraDescription description;
      description.name = found.device.name;
      // Rounded, not truncated: a duration of 1001/30000 s is 29.97 fps and is told as 30.
      description.framesPerSecond = static_cast<int>(std::lround(1.0 / connection->frameDurationSeconds()));
      description.width = found.format.width;
      description.height = found.format.height;
      sink.cameraFound(description);
    }
    const bool wish = wanted();
    std::string error;
    if (wish && !streaming) {
      if (!connection->startStream(&error)) {
        lose(error);
        continue;
      }
      streaming = true;
      countStart();
      if (options_.askSurfaces) {
        // The surfaces come before the stream's first sample in its format;
        // samples that come meanwhile wait for nextSample.
        NSError failure;
        auto told =
            connection->client().streamSurfaces(connection->camera().stream.streamID, options_.surfaceWait, &failure);
        // A timeout, or a failure with the client still connected, does not end the stream: it
        // goes on with an empty surface list.
        if (!told && failure.code != CameraServiceErrorTimedOut && !connection->client().isConnected()) {
          sink.surfaces({});
          lose("the camera stopped delivering: " + failure.localizedDescription);
          continue;
        }
        sink.surfaces(told ? std::move(told->surfaces) : std::vector<cmio::UniqueFd>{});
      }
    } else if (!wish && streaming) {
      // Cleared and counted before stopStream, so that lose() does not count the same stop again
      // if the call fails.
      streaming = false;
      countStop();
      if (!connection->stopStream(&error)) {
        lose(error);
        continue;
      }
    }
    if (!streaming) {
      pause(100ms);
      continue;
    }
    CameraServiceSample sample;
    // The wait is short because wake-ups end only pause(), not this call: stop() or a changed wish
    // is noticed after at most about 20 ms without samples.
    switch (connection->nextSample(20ms, &sample, &error)) {
      case camera::CameraConnection::Wait::sample: {
        sink.picture(CameraPicture::of(std::move(sample)));
        break;
      }
      case camera::CameraConnection::Wait::timedOut:
        break;
      case camera::CameraConnection::Wait::failed:
        lose(error);
        break;
    }
  }
  if (connection && streaming) {
    std::string ignored;
    connection->stopStream(&ignored);
    countStop();
  }
}

}  // namespace velmo::pipewire
