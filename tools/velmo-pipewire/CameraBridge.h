#pragma once
// One camera published as one PipeWire node, for as long as the bridge runs:
// the node appears once the camera has been found (it carries the camera's
// name and rate), stays while the camera program is away, and is published
// anew after the PipeWire daemon restarts. The camera streams from when a
// PipeWire consumer's format is set (so that its surfaces are known before
// buffers are) while a consumer streams, and stops a moment after the last
// one.
//
// Threads: run() is the bridge's own (the caller's) thread, which connects,
// publishes and reconnects; the camera source's thread presents pictures;
// PipeWire's thread reports consumers. connection_ and node_ are guarded by
// lock_; the camera description by stateLock_. The bridge's thread sleeps
// until something changes (or a retry or the idle camera's stop falls due),
// so a streaming bridge costs no wake-ups beyond its frames'.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Mutex.h"
#include "tools/velmo-pipewire/BridgeCounters.h"
#include "tools/velmo-pipewire/CameraSource.h"
#include "tools/velmo-pipewire/PipeWireConnection.h"
#include "tools/velmo-pipewire/PipeWireNode.h"

namespace velmo::pipewire {

class CameraBridge final : private CameraSink {
 public:
  struct Options {
    std::string nodeName;     // node.name
    std::string remote;       // PipeWire daemon, empty for the default
    bool copyFrames = false;  // never hand PipeWire the camera's own memory
    // The node's session priority: the session manager's default camera
    // (what V4L2 programs through pw-v4l2 open unless told otherwise) is the
    // node with the highest; 0 sets none.
    int priority = 0;
    std::chrono::milliseconds reconnectInterval{500};
    // How long the node may be without a streaming consumer before the
    // camera stops: a new consumer often follows the last one at once, and
    // a format set comes a moment before its consumer streams.
    std::chrono::milliseconds stopDelay{1000};
    std::function<void(const std::string&)> log;  // one line each, without newline
  };

  CameraBridge(CameraSource& source, Options options);
  ~CameraBridge() override;

  // Runs until requestStop() (any thread).
  void run();
  void requestStop();

  const BridgeCounters& counters() const { return counters_; }
  // PipeWire's id of the node while it is published.
  std::optional<std::uint32_t> nodeId() EXCLUDES(lock_);
  bool consumerStreaming() const { return consumers_.load(); }

 private:
  void cameraFound(const CameraDescription& camera) override;
  void surfaces(std::vector<cmio::UniqueFd> surfaces) override EXCLUDES(lock_);
  void picture(CameraPicture picture) override EXCLUDES(lock_);
  void cameraLost(const std::string& why) override;

  void wake();
  void log(const std::string& line) const;
  // The bridge's thread: make up the connection and the node as far as possible.
  void publish() EXCLUDES(lock_);
  void tearDown() EXCLUDES(lock_);

  CameraSource& source_;
  const Options options_;
  BridgeCounters counters_;
  void consumersChanged(bool streaming);
  // PipeWire's thread: a consumer's format was set; the camera should stream.
  void formatSet();
  void wantCamera();
  // The bridge's thread: stops the camera once the node has been idle for
  // stopDelay; until then, when that will be.
  std::optional<std::chrono::steady_clock::time_point> stopIdleCamera() EXCLUDES(lock_);

  std::atomic<bool> consumers_{false};
  std::atomic<bool> cameraWanted_{false};
  std::atomic<std::int64_t> idleSince_{0};  // steady-clock nanoseconds, when consumers_ became false
  std::atomic<bool> broken_{false};

  std::mutex stateLock_;
  std::condition_variable changed_;
  bool stopRequested_ = false;               // guarded by stateLock_
  std::uint64_t wakes_ = 0;                  // guarded by stateLock_; counts wake() calls
  std::optional<CameraDescription> camera_;  // guarded by stateLock_
  bool cameraChanged_ = false;               // guarded by stateLock_

  Mutex lock_;
  std::unique_ptr<PipeWireConnection> connection_ GUARDED_BY(lock_);
  std::unique_ptr<PipeWireNode> node_ GUARDED_BY(lock_);
  std::string lastConnectError_;  // the bridge's thread
};

}  // namespace velmo::pipewire
