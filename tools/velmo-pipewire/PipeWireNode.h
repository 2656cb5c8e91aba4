#pragma once
// The camera as a PipeWire node: a driving output stream with media.class
// "Video/Source" and media.role "Camera", the camera's name as description,
// a session priority (the session manager's default camera is the node with
// the highest), and every mode of offeredModes() (VideoMode.h) for a camera
// of 1280 x 720, only its own UYVY mode for any other size. PipeWire sets
// one format on the node's one port, for all its consumers: the first
// consumer's choice holds while others stream.
//
// In the camera's own mode (UYVY, its size and rate) live frames go out as
// described below. In any other mode a FrameConverter, made when the format
// is set and dropped with it, writes every picture (every n-th for a lower
// rate) into one of the node's own buffers; status cards are made UYVY
// first. A picture that cannot be converted is dropped, never sent torn or
// stale.
//
// The node allocates its buffers itself, all in shared memory (memfd), once
// per format: some of its own, into which status cards are converted and
// live frames copied when they must be, and one over each of the surfaces
// the camera service said the stream's pictures lie in (surfacesTold). A
// live frame that arrives in such a surface is handed to PipeWire as it is,
// without a copy; the node keeps the camera's picture (so the camera does
// not reuse that memory) until no consumer holds the buffer. Buffers are
// never renegotiated while a consumer streams: a frame in any other memory
// is copied.
//
// Every consumer reads the same buffers. What tells the node that one still
// holds a buffer is the buffer's busy count, which each consumer's stream
// raises when it gets the buffer and lowers when it gives it back; the node
// writes into a buffer (or lets the camera reuse its surface) only once the
// count is back at zero. Consumers do not always keep the count right, so
// the node mends it:
//  - pw-v4l2 gives back every buffer once when its reader starts
//    streaming, buffers it never had among them, those another consumer
//    holds included: the node sees it in its free buffers, whose counts
//    only such a give-back lowers, and when every free one (two at least)
//    was lowered it raises every queued one again, so that another
//    consumer's hold still counts; counts below zero are set back to zero
//    (they would read as held for ever), and a free buffer's count is put
//    back to the node's own hold;
//  - a consumer that ends while it holds buffers never gives them back: when
//    the last consumer stops streaming, every count is set to zero, so the
//    next session finds all buffers free;
//  - when every own buffer is held and the node has more than one consumer
//    (links, as the connection follows them), a consumer that has kept
//    buffers for a quarter of a second (holdLimit_ pictures) loses them:
//    the node may write into them again, so that a consumer that never
//    gives buffers back cannot starve the others. A consumer alone that
//    falls behind keeps its buffers and gets fewer pictures, all whole.
// The node hands out the buffer that has been free the longest, so a buffer
// given back is rewritten as late as possible.
//
// When PipeWire sets the format, the node asks for the camera (onFormat)
// and waits, a bounded while, for its surfaces before it gives PipeWire
// its buffers; the wait releases the loop lock, so the camera's thread can
// tell them. A camera that tells none gets own buffers only.
//
// Threads: created and destroyed by the bridge's thread; present() and
// surfacesTold() run on the camera's thread (with the bridge's lock held)
// and lock PipeWire's loop; present() fills and queues a buffer there, so
// that the cycle its queueing starts on PipeWire's data thread only sends
// it. State, format and buffer callbacks run on PipeWire's thread loop.
// slotsLock_ guards the buffers' bookkeeping (always taken inside the loop
// lock); the told surfaces are used under the loop lock. The busy counts
// live in memory shared with the consumers and are only touched atomically.

#include <spa/buffer/meta.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/LogRepeatLimiter.h"
#include "common/Mutex.h"
#include "platform/coremediaio/wire/SurfaceIdentity.h"
#include "tools/velmo-pipewire/BridgeCounters.h"
#include "tools/velmo-pipewire/CameraSource.h"
#include "tools/velmo-pipewire/FrameConverter.h"
#include "tools/velmo-pipewire/PipeWireConnection.h"
#include "tools/velmo-pipewire/RefusedLinks.h"
#include "tools/velmo-pipewire/VideoMode.h"

namespace velmo::pipewire {

using SurfaceIdentity = cmio::SurfaceIdentity;

class PipeWireNode {
 public:
  struct Settings {
    std::string nodeName;  // node.name, what consumers target
    CameraDescription camera;
    bool adoptSurfaces = true;  // false: every live frame is copied
    // The camera tells its surfaces when its stream starts: the format
    // waits for them (up to surfaceWait) before buffers are set.
    bool awaitSurfaces = false;
    std::chrono::milliseconds surfaceWait{500};
    // priority.session; 0 leaves it unset.
    int priority = 0;
  };
  // Called on PipeWire's thread when a format is set: the camera should stream.
  using FormatHandler = std::function<void()>;
  // Called on PipeWire's thread when the first consumer starts streaming
  // (true) and when the last one stops (false).
  using ConsumersHandler = std::function<void(bool streaming)>;
  using Log = std::function<void(const std::string&)>;

  static std::unique_ptr<PipeWireNode> create(PipeWireConnection& connection, Settings settings,
                                              ConsumersHandler onConsumers, FormatHandler onFormat,
                                              BridgeCounters& counters, Log log, std::string* error);
  ~PipeWireNode();
  PipeWireNode(const PipeWireNode&) = delete;
  PipeWireNode& operator=(const PipeWireNode&) = delete;

  // Puts the picture into a buffer, queues it and asks PipeWire for a
  // cycle. Not on PipeWire's threads.
  void present(CameraPicture picture);
  // The surfaces the camera's stream draws its pictures in, as its service
  // told them when the stream started (none: it told nothing). Used by the
  // next buffer negotiation, and ending a format's wait for them. Not on
  // PipeWire's threads.
  void surfacesTold(std::vector<cmio::UniqueFd> surfaces);
  // The camera stopped while no consumer streams: a buffer still queued
  // then shows the stream's last picture, which the next consumer would get
  // first (and then the camera's status card as it starts again). Flushed,
  // it is the node's again. Not on PipeWire's threads.
  void cameraStopped();
  bool streaming() const { return streaming_.load(); }
  // PipeWire's id of the node, once it is known.
  std::optional<std::uint32_t> nodeId() const;
  // The modes the node offers, the camera's own first.
  const std::vector<VideoMode>& modes() const { return modes_; }
  // What the modes are, in words: "UYVY, YUY2, ... and MJPG at 1280x720,
  // 640x480 and 640x360, at 60 and 30 fps".
  std::string offeredSummary() const;
  // The mode PipeWire set, if any. Not on PipeWire's threads.
  std::optional<VideoMode> mode() EXCLUDES(slotsLock_);

 private:
  // One PipeWire buffer's memory and what it currently shows.
  struct Slot {
    cmio::UniqueFd memory;           // the memfd PipeWire shares with consumers
    std::uint8_t* mapped = nullptr;  // own buffers: writable mapping; surfaces: none
    std::size_t size = 0;
    std::optional<SurfaceIdentity> surface;  // set for a buffer that is one of the camera's surfaces
    std::optional<CameraPicture> held;       // the camera's picture in it, while a consumer may read it
    spa_meta_busy* busy = nullptr;           // the buffer's busy count, in shared memory (none: not negotiated)
    bool free = false;                       // dequeued by the node, not queued
    std::uint64_t freedAt = 0;               // order of dequeuing
    std::uint64_t queuedAt = 0;              // pictures_ when it was last queued
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();
  };

  PipeWireNode(PipeWireConnection& connection, Settings settings, ConsumersHandler onConsumers, FormatHandler onFormat,
               BridgeCounters& counters, Log log);

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);
  static void onParamChanged(void* data, std::uint32_t id, const struct spa_pod* param);
  static void onAddBuffer(void* data, pw_buffer* buffer);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);

  // Queues the picture in a buffer: its own surface's, or an own one,
  // filled. False when there is none to give.
  bool prepare(CameraPicture picture) REQUIRES(slotsLock_);
  // Another mode than the camera's own: the picture converted into an own
  // buffer, queued. False when it is dropped.
  bool prepareConverted(const CameraPicture& picture) REQUIRES(slotsLock_);
  // On the loop thread, for a format PipeWire set: the offered mode it
  // is, or none (logged) when it is none of them.
  std::optional<VideoMode> chosenMode(const struct spa_pod* format);
  // Makes the mode the node's (with its converter); false (logged) when it
  // cannot be.
  bool useMode(const VideoMode& mode) EXCLUDES(slotsLock_);
  // The offered modes as EnumFormat params, built in `storage`; empty
  // when they cannot be built.
  std::vector<const struct spa_pod*> formatParams(std::vector<std::uint8_t>& storage) const;
  // Under the loop lock: what a new consumer may have now, the mode set
  // while one streams, else every mode.
  std::string offeredNow() EXCLUDES(slotsLock_);
  // Under the loop lock: asks PipeWire for buffers over `told_`.
  void updateBuffers();
  // On the loop thread: waits (the loop unlocked) for the camera's surfaces.
  void awaitSurfaces();
  void addBuffer(pw_buffer* buffer);
  void removeBuffer(pw_buffer* buffer);
  // Mends the busy counts, then takes back every buffer no consumer holds,
  // releasing the pictures they showed; when that leaves no own buffer
  // free and another consumer waits, also those kept past the hold limit.
  void reclaim() REQUIRES(slotsLock_);
  // Sets the counts below zero back to zero.
  void mendCounts() REQUIRES(slotsLock_);
  // Sets to zero the counts of buffers queued holdLimit_ pictures ago or
  // more; true when any was held.
  bool takeBackStale() REQUIRES(slotsLock_);
  // Dequeues every buffer PipeWire lets the node have.
  void takeFreed() REQUIRES(slotsLock_);
  // The last consumer stopped: no buffer is held any more, whatever the
  // counts say.
  void releaseAll() REQUIRES(slotsLock_);
  pw_buffer* freeBuffer(const std::optional<SurfaceIdentity>& surface) REQUIRES(slotsLock_);
  void queue(pw_buffer* buffer, std::size_t stride, std::size_t size, std::uint64_t pts) REQUIRES(slotsLock_);
  // Writes a card or copies a frame into an own buffer's memory; false when it does not fit.
  bool fill(const CameraPicture& picture, std::uint8_t* memory, std::size_t size);
  bool fits(const CameraPicture& picture, std::size_t available) const;

  PipeWireConnection& connection_;
  const Settings settings_;
  const ConsumersHandler onConsumers_;
  const FormatHandler onFormat_;
  BridgeCounters& counters_;
  const Log log_;
  // The camera's own frames: rows, and a whole frame, in bytes.
  const std::size_t stride_;
  const std::size_t frameBytes_;
  const VideoMode native_;  // UYVY at the camera's size and rate
  const std::vector<VideoMode> modes_;

  pw_stream* stream_ = nullptr;                 // used under the loop lock
  std::unique_ptr<RefusedLinks> refusedLinks_;  // under the loop lock
  spa_hook listener_{};
  std::atomic<bool> streaming_{false};
  std::atomic<std::int64_t> nodeId_{-1};
  // Pictures a consumer may keep a buffer while newer ones come: a quarter
  // of a second, at least four.
  const std::uint64_t holdLimit_;
  std::uint64_t sequence_ GUARDED_BY(slotsLock_) = 0;
  std::uint64_t reclaimed_ GUARDED_BY(slotsLock_) = 0;
  std::uint64_t pictures_ GUARDED_BY(slotsLock_) = 0;  // presented so far

  // The format PipeWire set (none: none yet, or one not offered). Set on the
  // loop thread, used by present(); a converter is used under slotsLock_
  // only, so by one thread at a time.
  std::optional<VideoMode> mode_ GUARDED_BY(slotsLock_);
  std::unique_ptr<FrameConverter> converter_ GUARDED_BY(slotsLock_);  // none in the camera's own mode
  std::size_t bufferBytes_ GUARDED_BY(slotsLock_) = 0;                // of each buffer: a frame of the mode at most
  std::size_t bufferStride_ GUARDED_BY(slotsLock_) = 0;               // its first plane's rows; 0 for MJPG
  std::uint64_t every_ GUARDED_BY(slotsLock_) = 1;                    // one picture in every_ goes out
  std::uint64_t phase_ GUARDED_BY(slotsLock_) = 0;
  std::vector<std::uint8_t> cardScratch_ GUARDED_BY(slotsLock_);  // a status card as UYVY, to convert
  LogRepeatLimiter conversionLog_{"the node could not convert a picture", 10 * LogRepeatLimiter::kDefaultWindowNanos,
                                  1};

  Mutex slotsLock_;
  std::map<pw_buffer*, std::unique_ptr<Slot>> slots_ GUARDED_BY(slotsLock_);
  // Under the loop lock: the camera's surfaces, once told (empty: none),
  // with a descriptor of each; whether a format waits for them, and whether
  // the node is going, which ends that wait.
  std::optional<std::vector<std::pair<SurfaceIdentity, cmio::UniqueFd>>> told_;
  bool waiting_ = false;
  bool going_ = false;
  // Of this allocation: buffers made, and of them over told surfaces.
  std::size_t allocated_ GUARDED_BY(slotsLock_) = 0;
  std::size_t toldUsed_ GUARDED_BY(slotsLock_) = 0;
  std::vector<std::pair<SurfaceIdentity, cmio::UniqueFd>> allocating_ GUARDED_BY(slotsLock_);
};

}  // namespace velmo::pipewire
