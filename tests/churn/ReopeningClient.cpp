/*
 * Runs a worker thread that serves one connection after another until told to stop. The worker
 * writes the counters and the current service's pid under `lock_`, and the accessors read them
 * under the same lock from other threads. `changed_` carries two signals: stopping, which cuts the
 * pause between attempts short, and a live frame, which wakes `waitForLiveFrameFrom`.
 */
#include "tests/churn/ReopeningClient.h"

#include "platform/coremediaio/client/CameraServiceClient.h"
#include "platform/corevideo/CVPixelBuffer.h"

namespace velmo::churn {

using namespace std::chrono_literals;

ReopeningClient::ReopeningClient(std::string bundleIdentifier) : bundleIdentifier_(std::move(bundleIdentifier)) {
  thread_ = std::thread([this] { run(); });
}

ReopeningClient::~ReopeningClient() { stop(); }

void ReopeningClient::stop() {
  {
    MutexLock guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A later call, such as the destructor's after an explicit stop, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

bool ReopeningClient::stopping() const {
  MutexLock guard(lock_);
  return stopping_;
}

void ReopeningClient::pause(std::chrono::milliseconds delay) {
  MutexLock guard(lock_);
  changed_.wait_for(lock_, delay, [this]() REQUIRES(lock_) { return stopping_; });
}

void ReopeningClient::run() {
  while (!stopping()) {
    serveOneConnection();
    if (!stopping()) pause(10ms);
  }
}

void ReopeningClient::serveOneConnection() {
  NSError error;
  auto client = CameraServiceClient::connect(bundleIdentifier_, &error);
  if (!client) return;  // nothing answers yet
  auto devices = client->devices({}, &error);
  if (!devices || devices->empty()) return;
  auto streams = client->streams(devices->front().deviceID, &error);
  if (!streams || streams->empty()) return;
  const auto streamID = streams->front().streamID;
  if (!client->startStream(streamID, &error)) return;
  const pid_t service = client->servicePid();
  {
    MutexLock guard(lock_);
    ++streamsStarted_;
    currentService_ = service;
    // Reset together with the pid, so frames of an earlier connection cannot satisfy a wait for
    // this one.
    liveFramesFromCurrent_ = 0;
  }
  while (!stopping()) {
    // `stop()` cannot interrupt this call, so the short timeout bounds how long stopping goes
    // unnoticed here.
    auto sample = client->nextSample(50ms, &error);
    if (!sample) {
      if (error.code == CameraServiceErrorTimedOut) continue;
      MutexLock guard(lock_);
      ++connectionsLost_;
      currentService_ = 0;
      lastLoss_ = error.localizedDescription;
      return;
    }
    const bool live = sample->mediaSubtype != kCVPixelFormatType_32BGRA;
    {
      MutexLock guard(lock_);
      if (live) {
        ++liveFrames_;
        ++liveFramesFromCurrent_;
      } else {
        ++cards_;
      }
    }
    // Cards wake nobody, since they cannot make the awaited condition true.
    if (live) changed_.notify_all();
  }
  NSError ignored;
  // Reached only when stopping, so this ending is not counted as a loss: three streams started may
  // leave two lost.
  client->stopStream(streamID, &ignored);
}

bool ReopeningClient::waitForLiveFrameFrom(pid_t servicePid, std::chrono::milliseconds timeout) {
  MutexLock guard(lock_);
  // Returns at once if such a frame has already come; `stop()` does not end the wait early.
  return changed_.wait_for(lock_, timeout, [&]() REQUIRES(lock_) {
    return currentService_ == servicePid && liveFramesFromCurrent_ > 0;
  });
}

std::uint64_t ReopeningClient::streamsStarted() const {
  MutexLock guard(lock_);
  return streamsStarted_;
}

std::uint64_t ReopeningClient::connectionsLost() const {
  MutexLock guard(lock_);
  return connectionsLost_;
}

std::uint64_t ReopeningClient::liveFrames() const {
  MutexLock guard(lock_);
  return liveFrames_;
}

std::uint64_t ReopeningClient::cards() const {
  MutexLock guard(lock_);
  return cards_;
}

std::string ReopeningClient::lastLoss() const {
  MutexLock guard(lock_);
  return lastLoss_;
}

}  // namespace velmo::churn
