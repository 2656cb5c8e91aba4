/*
 * Joins a camera source to a PipeWire node and keeps the pair going when either side fails.
 * Callbacks on the camera's and PipeWire's threads note what happened in atomics or under
 * stateLock_ and wake run(), whose loop drops a broken connection, publishes what is missing,
 * stops an idle camera and sleeps. Pictures skip that loop: they go from the source's thread
 * straight to the node under lock_. cameraWanted_ remembers what the source was last told, so that
 * repeated consumer events do not repeat the request.
 */
#include "tools/velmo-pipewire/CameraBridge.h"

namespace velmo::pipewire {

using namespace std::chrono_literals;

CameraBridge::CameraBridge(CameraSource& source, Options options) : source_(source), options_(std::move(options)) {}

CameraBridge::~CameraBridge() { tearDown(); }

void CameraBridge::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// A count, not a flag: run() notes wakes_ before it works and compares it before it sleeps. If it
// saw 4 and a wake during publish() makes it 5, it does not sleep but goes round again.
void CameraBridge::wake() {
  {
    std::lock_guard guard(stateLock_);
    ++wakes_;
  }
  changed_.notify_all();
}

void CameraBridge::requestStop() {
  {
    std::lock_guard guard(stateLock_);
    stopRequested_ = true;
  }
  changed_.notify_all();
}

std::optional<std::uint32_t> CameraBridge::nodeId() {
  MutexLock guard(lock_);
  return node_ ? node_->nodeId() : std::nullopt;
}

void CameraBridge::cameraFound(const CameraDescription& camera) {
  log("found \"" + camera.name + "\" (" + std::to_string(camera.width) + " x " + std::to_string(camera.height) +
      " at " + std::to_string(camera.framesPerSecond) + " fps) through " + source_.where());
  {
    std::lock_guard guard(stateLock_);
    const bool same = camera_ && camera_->name == camera.name && camera_->width == camera.width &&
                      camera_->height == camera.height && camera_->framesPerSecond == camera.framesPerSecond;
    // Finding the same camera again, with equal name, size and rate, leaves the node and its
    // consumers alone.
    if (same) return;
    camera_ = camera;
    cameraChanged_ = true;
  }
  changed_.notify_all();
}

void CameraBridge::cameraLost(const std::string& why) { log("the camera is not available: " + why); }

void CameraBridge::surfaces(std::vector<cmio::UniqueFd> surfaces) {
  MutexLock guard(lock_);
  if (node_) node_->surfacesTold(std::move(surfaces));
}

void CameraBridge::picture(CameraPicture picture) {
  MutexLock guard(lock_);
  if (node_ && node_->streaming()) node_->present(std::move(picture));
}

void CameraBridge::consumersChanged(bool streaming) {
  if (!streaming) {
    // The time goes in before consumers_ turns false: stopIdleCamera() reads them the other way
    // round, and would otherwise measure the delay from an older idle period.
    idleSince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    consumers_.store(false);
    wake();
    return;
  }
  consumers_.store(true);
  wantCamera();
}

void CameraBridge::wantCamera() {
  if (!cameraWanted_.exchange(true)) {
    log("a consumer started: the camera streams");
    source_.setStreamingWanted(true);
  }
}

void CameraBridge::formatSet() {
  if (!consumers_.load()) {
    // Stopped again after stopDelay unless a consumer streams by then.
    idleSince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  wantCamera();
  // The bridge's thread may be asleep without a deadline; waking it makes it work out the idle
  // stop.
  wake();
}

// With stopDelay at 1000 ms and the node idle since 10.0 s, a call at 10.4 s returns 11.0 s, and
// run() sleeps until then. Empty means there is nothing to wait for: a consumer streams, the
// camera is not wanted, or it was stopped just now.
std::optional<std::chrono::steady_clock::time_point> CameraBridge::stopIdleCamera() {
  if (consumers_.load() || !cameraWanted_.load()) return std::nullopt;
  const std::chrono::steady_clock::time_point due{std::chrono::steady_clock::duration(idleSince_.load()) +
                                                  options_.stopDelay};
  if (std::chrono::steady_clock::now() < due) return due;
  if (cameraWanted_.exchange(false)) {
    log("no consumer streams: the camera stops");
    source_.setStreamingWanted(false);
    MutexLock guard(lock_);
    if (node_) node_->cameraStopped();
  }
  return std::nullopt;
}

void CameraBridge::tearDown() {
  source_.setStreamingWanted(false);
  cameraWanted_.store(false);
  consumers_.store(false);
  // Both are moved out under lock_ but destroyed after it is released, so picture() and surfaces()
  // find no node instead of waiting for the destruction.
  std::unique_ptr<PipeWireNode> node;
  std::unique_ptr<PipeWireConnection> connection;
  {
    MutexLock guard(lock_);
    node = std::move(node_);
    connection = std::move(connection_);
  }
  node.reset();  // before its connection
  connection.reset();
}

void CameraBridge::publish() {
  std::optional<CameraDescription> camera;
  bool changed = false;
  {
    std::lock_guard guard(stateLock_);
    camera = camera_;
    changed = cameraChanged_;
    // Nothing is lost if connecting fails below: without a connection there is no node either, and
    // a later pass makes one from camera_.
    cameraChanged_ = false;
  }
  MutexLock guard(lock_);
  if (!connection_) {
    std::string error;
    // Cleared before connecting, so that a break the new connection reports at once still counts.
    broken_.store(false);
    connection_ = PipeWireConnection::connect(
        options_.remote,
        [this](const std::string& why) {
          log(why + "; reconnecting");
          broken_.store(true);
          wake();
        },
        &error);
    if (!connection_) {
      // A daemon that stays away is tried every reconnectInterval; the same error is logged once,
      // not at each try.
      if (error != lastConnectError_) log(error + "; retrying");
      lastConnectError_ = error;
      return;
    }
    lastConnectError_.clear();
    log("connected to PipeWire");
  }
  if (node_ && changed) {
    log("the camera changed; publishing its node anew");
    node_.reset();
    consumers_.store(false);
    source_.setStreamingWanted(false);
  }
  if (!node_ && camera) {
    std::string error;
    PipeWireNode::Settings settings{options_.nodeName, *camera, !options_.copyFrames};
    settings.awaitSurfaces = source_.tellsSurfaces();
    settings.priority = options_.priority;
    node_ = PipeWireNode::create(
        *connection_, settings, [this](bool streaming) { consumersChanged(streaming); }, [this] { formatSet(); },
        counters_, [this](const std::string& line) { log(line); }, &error);
    if (!node_) {
      log(error);
      return;
    }
    log("published \"" + camera->name + "\" as PipeWire node \"" + options_.nodeName + "\" (" +
        node_->offeredSummary() + ")");
  }
}

void CameraBridge::run() {
  source_.start(*this);
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard guard(stateLock_);
      if (stopRequested_) break;
      seen = wakes_;
    }
    if (broken_.load()) {
      tearDown();
      broken_.store(false);
    }
    publish();
    const auto idleStop = stopIdleCamera();
    bool connected = false, published = false;
    {
      MutexLock guard(lock_);
      connected = connection_ != nullptr;
      published = node_ != nullptr;
    }
    std::unique_lock guard(stateLock_);
    // A connection without a camera is no reason to retry: cameraFound() wakes the thread.
    const bool retry = !connected || (!published && camera_);
    const auto woken = [&] { return stopRequested_ || cameraChanged_ || broken_.load() || wakes_ != seen; };
    // Without a connection or a node, tried again after a while; with both,
    // only a change, or the idle camera's stop, wakes the thread.
    if (retry) {
      changed_.wait_for(guard, options_.reconnectInterval, woken);
    } else if (idleStop) {
      changed_.wait_until(guard, *idleStop, woken);
    } else {
      changed_.wait(guard, woken);
    }
  }
  // The source's thread ends first, so no picture arrives while the node is taken down.
  source_.stop();
  tearDown();
}

}  // namespace velmo::pipewire
