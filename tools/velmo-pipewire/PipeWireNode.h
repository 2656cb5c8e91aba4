#pragma once
// The camera as a PipeWire node: a driving output stream with media.class
// "Video/Source" and media.role "Camera", the camera's name as description,
// and one format, UYVY at the camera's size and rate.
//
// The node allocates its buffers itself, all in shared memory (memfd):
// some of its own, into which status cards are converted and live frames
// copied when they must be, and, once the camera's reuse of its surfaces is
// known (SurfaceAdoption), buffers that are the camera's surfaces
// themselves. A live frame that arrives in such a surface is handed to
// PipeWire as it is, without a copy; the node keeps the camera's picture
// (so the camera does not reuse that memory) until the consumer gives the
// buffer back.
//
// Threads: created and destroyed by the bridge's thread; present() runs on
// the camera's thread (with the bridge's lock held) and fills and queues a
// buffer there, with PipeWire's loop locked, so that the cycle its queueing
// starts on PipeWire's data thread only sends it. A frame wakes the data
// thread (twice: to send, and when the consumer is done) and no other of
// PipeWire's threads. State, format and buffer callbacks run on PipeWire's
// thread loop. slotsLock_ guards the buffers' bookkeeping.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "tools/velmo-pipewire/BridgeCounters.h"
#include "tools/velmo-pipewire/CameraSource.h"
#include "tools/velmo-pipewire/PipeWireConnection.h"
#include "tools/velmo-pipewire/SurfaceAdoption.h"

namespace velmo::pipewire {

class PipeWireNode {
 public:
  struct Settings {
    std::string nodeName;  // node.name, what consumers target
    CameraDescription camera;
    bool adoptSurfaces = true;  // false: every live frame is copied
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

  // Puts the picture into a buffer, queues it and asks PipeWire for a
  // cycle. Not on PipeWire's threads.
  void present(CameraPicture picture);
  bool streaming() const { return streaming_.load(); }
  // PipeWire's id of the node, once it is known.
  std::optional<std::uint32_t> nodeId() const;

 private:
  // One PipeWire buffer's memory and what it currently shows.
  struct Slot {
    cmio::UniqueFd memory;                 // the memfd PipeWire shares with consumers
    std::uint8_t* mapped = nullptr;        // own buffers: writable mapping; surfaces: none
    std::size_t size = 0;
    std::optional<SurfaceIdentity> surface;  // set for a buffer that is one of the camera's surfaces
    std::optional<CameraPicture> held;     // the camera's picture in it, while a consumer may read it
    bool free = false;                     // dequeued by the node, not queued
    std::uint64_t freedAt = 0;             // order of dequeuing
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
  };

  PipeWireNode(PipeWireConnection& connection, Settings settings, ConsumersHandler onConsumers,
               BridgeCounters& counters, Log log);

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void onParamChanged(void* data, std::uint32_t id, const struct spa_pod* param);
  static void onAddBuffer(void* data, pw_buffer* buffer);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);

  // Queues the picture in a buffer: its own surface's, or an own one,
  // filled. False when there is none to give.
  bool prepare(CameraPicture picture) REQUIRES(slotsLock_);
  // Under the loop lock: asks PipeWire for buffers over `adopted_`.
  void updateBuffers();
  void addBuffer(pw_buffer* buffer);
  void removeBuffer(pw_buffer* buffer);
  // Takes back every buffer consumers returned, releasing the pictures they held.
  void reclaim() REQUIRES(slotsLock_);
  pw_buffer* freeBuffer(const std::optional<SurfaceIdentity>& surface) REQUIRES(slotsLock_);
  void queue(pw_buffer* buffer, std::size_t stride, std::uint64_t pts) REQUIRES(slotsLock_);
  // Writes a card or copies a frame into an own buffer's memory; false when it does not fit.
  bool fill(const CameraPicture& picture, std::uint8_t* memory, std::size_t size);
  bool fits(const CameraPicture& picture, std::size_t available) const;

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
  std::atomic<bool> renegotiate_{false};  // set on the data thread, acted on by present()
  std::atomic<std::int64_t> nodeId_{-1};
  std::uint64_t sequence_ GUARDED_BY(slotsLock_) = 0;
  std::uint64_t reclaimed_ GUARDED_BY(slotsLock_) = 0;

  Mutex slotsLock_;
  std::map<pw_buffer*, std::unique_ptr<Slot>> slots_ GUARDED_BY(slotsLock_);
  // Surfaces the next buffers are to be backed by, with a descriptor of each.
  std::vector<std::pair<SurfaceIdentity, cmio::UniqueFd>> adopted_ GUARDED_BY(slotsLock_);
  std::size_t adoptedUsed_ GUARDED_BY(slotsLock_) = 0;  // of adopted_, by this allocation
  // Descriptors of the surfaces recent live frames came in, for adoption.
  std::map<SurfaceIdentity, cmio::UniqueFd> recentSurfaces_ GUARDED_BY(slotsLock_);
  SurfaceAdoption adoption_ GUARDED_BY(slotsLock_);
};

}  // namespace velmo::pipewire
