#include "tools/velmo-pipewire/ServiceCameraSource.h"

#include <pthread.h>

#include <cmath>

#include "platform/coremediaio/wire/CameraServicePath.h"

namespace velmo::pipewire {

using namespace std::chrono_literals;

ServiceCameraSource::ServiceCameraSource(Options options) : options_(std::move(options)) {}

ServiceCameraSource::~ServiceCameraSource() { stop(); }

void ServiceCameraSource::start(CameraSink& sink) {
  {
    std::lock_guard guard(wakeLock_);
    stopping_ = false;
  }
  thread_ = std::thread([this, &sink] { run(sink); });
  pthread_setname_np(thread_.native_handle(), "camera-source");
}

void ServiceCameraSource::stop() {
  {
    std::lock_guard guard(wakeLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ServiceCameraSource::setStreamingWanted(bool wanted) {
  if (wanted_.exchange(wanted) == wanted) return;
  // Take the lock so that the wake-up cannot fall between the thread's check and its wait.
  { std::lock_guard guard(wakeLock_); }
  wake_.notify_all();
}

std::string ServiceCameraSource::where() const {
  if (!options_.address.socketPath.empty()) return "the camera service at " + options_.address.socketPath;
  std::string path, error;
  if (cmio::cameraServiceSocketPath(options_.address.bundleIdentifier, &path, &error)) {
    return "the camera service at " + path;
  }
  return "the camera service of " + options_.address.bundleIdentifier;
}

void ServiceCameraSource::pause(std::chrono::milliseconds timeout) {
  std::unique_lock guard(wakeLock_);
  const bool wantedNow = wanted_.load();
  wake_.wait_for(guard, timeout, [&] { return stopping_ || wanted_.load() != wantedNow; });
}

void ServiceCameraSource::run(CameraSink& sink) {
  std::unique_ptr<camera::CameraConnection> connection;
  bool streaming = false;
  std::string lastProblem;
  auto lose = [&](const std::string& why) {
    connection.reset();
    if (streaming) stops_.fetch_add(1);
    streaming = false;
    sink.cameraLost(why);
  };
  // Reported once per kind of trouble, not on every retry.
  auto problem = [&](const std::string& why) {
    if (why != lastProblem) sink.cameraLost(why);
    lastProblem = why;
  };
  for (;;) {
    {
      std::lock_guard guard(wakeLock_);
      if (stopping_) break;
    }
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
        pause(8 * options_.retryInterval);
        continue;
      }
      connection = std::move(opened);
      lastProblem.clear();
      const auto& found = connection->camera();
      CameraDescription description;
      description.name = found.device.name;
      description.framesPerSecond = static_cast<int>(std::lround(1.0 / connection->frameDurationSeconds()));
      description.width = found.format.width;
      description.height = found.format.height;
      sink.cameraFound(description);
    }
    const bool wanted = wanted_.load();
    std::string error;
    if (wanted && !streaming) {
      if (!connection->startStream(&error)) {
        lose(error);
        continue;
      }
      streaming = true;
      starts_.fetch_add(1);
    } else if (!wanted && streaming) {
      streaming = false;
      stops_.fetch_add(1);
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
    switch (connection->nextSample(20ms, &sample, &error)) {
      case camera::CameraConnection::Wait::sample: {
        CameraPicture picture;
        picture.pixelFormat = sample.mediaSubtype;
        picture.width = sample.width;
        picture.height = sample.height;
        picture.bytesPerRow = sample.bytesPerRow;
        picture.hostTimeNanos = sample.hostTimeInNanoseconds;
        picture.receivedHostTime = sample.receivedHostTime;
        picture.pixelBuffer = std::move(sample.pixelBuffer);
        picture.surface = std::move(sample.surface);
        sink.picture(std::move(picture));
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
    stops_.fetch_add(1);
  }
}

}  // namespace velmo::pipewire
