#pragma once
// What the bridge did with the camera's pictures, counted across PipeWire
// reconnects. Written on PipeWire's threads (and the camera's, for
// replacements), read by anyone: relaxed atomics, each a plain count.

#include <atomic>
#include <cstdint>

namespace velmo::pipewire {

struct BridgeCounters {
  std::atomic<std::uint64_t> received{0};     // pictures the camera delivered while a consumer streamed
  std::atomic<std::uint64_t> delivered{0};    // buffers queued to PipeWire
  std::atomic<std::uint64_t> live{0};         // of which live frames
  std::atomic<std::uint64_t> cards{0};        // of which status cards (converted to UYVY)
  std::atomic<std::uint64_t> frameCopies{0};  // whole-frame copies of live frames into PipeWire's memory
  std::atomic<std::uint64_t> zeroCopy{0};     // live frames handed over in the camera's own memory
  // Live frames copied before the first was handed over in the camera's
  // memory: none once the node knows the camera's surfaces when it sets its
  // buffers (later copies are of pictures whose buffers a consumer holds).
  std::atomic<std::uint64_t> copiesBeforeFirstZeroCopy{0};
  std::atomic<std::uint64_t> bufferSets{0};      // buffer sets the node gave PipeWire, one per format set
  std::atomic<std::uint64_t> renegotiations{0};  // of which while a consumer streamed
  std::atomic<std::uint64_t> noBuffer{0};        // pictures dropped because the consumers held every buffer
  // Buffers whose busy count a consumer had lowered below zero (pw-v4l2 gives
  // back every buffer as its reader starts streaming), set back to zero.
  std::atomic<std::uint64_t> overReturned{0};
  // Of those, times every buffer was given back at once (a pw-v4l2 reader
  // starting) and the counts of buffers held then raised again.
  std::atomic<std::uint64_t> giveBackWaves{0};
  // Buffers a consumer still held when the last one stopped streaming, free
  // from then on.
  std::atomic<std::uint64_t> leftHeld{0};
  // Buffers taken back from a consumer that kept them past the hold limit.
  std::atomic<std::uint64_t> takenBack{0};
  std::atomic<std::uint64_t> unfit{0};  // pictures of another size or format, not shown
};

}  // namespace velmo::pipewire
