#pragma once
// How many payloads the frame pump's last ticks found waiting, so that a tick
// can tell its frame is late even though a payload waits. A sender at twice
// the tick rate (or three, four times) leaves the same number for every tick,
// the newest just before it; a tick that finds one fewer holds only the
// frames before its own, the newest of them a whole frame period old.
//
// Only a steady count tells: a sender at another rate, a flood or a sender
// that just changed leaves counts that differ, and then nothing is short.
// Used by the pump's ticks under its tick lock.

#include <array>
#include <cstddef>
#include <cstdint>

class PayloadsPerTick {
 public:
  static constexpr std::size_t kSteadyTicks = 4;  // equal counts before one counts as short

  // A tick ran and found `waiting` payloads.
  void tickFound(std::int32_t waiting);
  // Forgets the counts (no payloads to show, or the stream restarted).
  void clear();
  // True when `waiting` (at least one) is fewer than the two or more each of
  // the last kSteadyTicks ticks found: the tick's own frame has not come.
  bool isShort(std::int32_t waiting) const;

 private:
  std::array<std::int32_t, kSteadyTicks> found_{};  // ring
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};
