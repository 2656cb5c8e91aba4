#pragma once
// The camera as a PipeWire node: a driving output stream with media.class
// "Video/Source" and media.role "Camera", the camera's name as description,
// and one format, UYVY at the camera's size and rate. PipeWire allocates the
// buffers in shared memory (memfd); each picture is written into a free one
// when PipeWire processes the stream: a live frame copied, a status card
// converted.
//
// Threads: created and destroyed by the bridge's thread, which also calls
// present() (from the camera's thread, with the bridge's lock held). Every
// stream callback runs on PipeWire's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/Mutex.h"
#include "tools/velmo-pipewire/BridgeCounters.h"
#include "tools/velmo-pipewire/CameraSource.h"
#include "tools/velmo-pipewire/PipeWireConnection.h"

namespace velmo::pipewire {

class PipeWireNode {
 public:
  struct Settings {
    std::string nodeName;  // node.name, what consumers target
    CameraDescription camera;
  };
  // Called on PipeWire's thread when the first consumer starts streaming
  // (true) and when the last one stops (false).
  using ConsumersHandler = std::function<void(bool streaming)>;
  using Log = std::function<void(const std::string&)>;

  static std::unique_ptr<PipeWireNode> create(PipeWireConnection& connection, Settings settings,
                                              ConsumersHandler onConsumers, BridgeCounters& counters, Log log,
                                              std::string* error);
  ~PipeWireNode();
  PipeWireNode(const PipeWireNode&) = delete;
  PipeWireNode& operator=(const PipeWireNode&) = delete;

  // Hands the newest picture to the node (replacing one not yet taken) and
  // asks PipeWire for a cycle. Not on PipeWire's thread.
  void present(CameraPicture picture);
  bool streaming() const { return streaming_.load(); }
  // PipeWire's id of the node, once it is known.
  std::optional<std::uint32_t> nodeId() const;

 private:
  PipeWireNode(PipeWireConnection& connection, Settings settings, ConsumersHandler onConsumers,
               BridgeCounters& counters, Log log);

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void onParamChanged(void* data, std::uint32_t id, const struct spa_pod* param);
  static void onProcess(void* data);
  void process();
  // Writes `picture` into the buffer's memory; false when it does not fit.
  bool fill(const CameraPicture& picture, std::uint8_t* memory, std::size_t size, std::size_t stride);

  PipeWireConnection& connection_;
  const Settings settings_;
  const ConsumersHandler onConsumers_;
  BridgeCounters& counters_;
  const Log log_;
  const std::size_t stride_;
  const std::size_t frameBytes_;

  pw_stream* stream_ = nullptr;  // used under the loop lock
  spa_hook listener_{};
  std::atomic<bool> streaming_{false};
  std::atomic<std::int64_t> nodeId_{-1};
  std::uint64_t sequence_ = 0;  // PipeWire's thread

  Mutex pendingLock_;
  std::optional<CameraPicture> pending_ GUARDED_BY(pendingLock_);
};

}  // namespace velmo::pipewire
