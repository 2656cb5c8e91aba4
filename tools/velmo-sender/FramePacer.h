#pragma once
// When each frame of a paced stream leaves: absolute deadlines one frame
// period apart, so that the average rate holds whatever each send costs,
// with the timing faults of real senders on request: jitter (each departure
// up to a given time early or late, uniformly at random) and bursts (frames
// back to back in groups of N, one group every N periods). Departures never
// go backwards, so frames leave in order. No clock of its own: the caller
// passes the time, so tests drive it with made-up times. Not thread-safe;
// whoever paces (a connection's strand, the stream's pacer thread) owns it.

#include <chrono>
#include <cstdint>
#include <random>

#include "tools/velmo-sender/SenderOptions.h"

namespace velmo::sender {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Pace {
    Clock::duration period{};  // zero: not paced, every frame is due at once
    Clock::duration jitter{};  // each departure up to this much early or late
    std::uint32_t burst = 1;   // frames per group, sent back to back
  };
  static Pace paceFor(const SenderOptions& options);

  FramePacer(Pace pace, std::uint64_t seed);
  explicit FramePacer(const SenderOptions& options);  // seeded at random

  bool paced() const { return pace_.period != Clock::duration::zero(); }
  // The stream begins at `now`: the first frame is due then, give or take the jitter.
  void start(Clock::time_point now);
  // When the next frame should leave; in the past means at once.
  Clock::time_point due() const { return due_; }
  // A frame left at `now`. Behind the schedule by more than two periods
  // (a slow reader, a pause) the schedule starts afresh from `now` instead
  // of catching up with a burst of its own.
  void sent(Clock::time_point now);

 private:
  void schedule();  // due_ for frame index_

  const Pace pace_;
  std::mt19937_64 random_;
  std::uniform_int_distribution<Clock::rep> offset_;  // the jitter, in clock ticks
  Clock::time_point origin_{};                        // when frame 0 of the schedule was due, before jitter
  std::uint64_t index_ = 0;                           // frames sent since origin_
  Clock::time_point due_{};
};

}  // namespace velmo::sender
