#pragma once
// Where a frame pump's next tick should land (the extension's 60 Hz tick and the
// plug-in's 30 Hz one). The tick keeps its
// interval, but a tick that runs free of the sender makes each frame wait up
// to a whole interval in the queue. Fed with the times payloads reached the
// queue, this moves the tick grid so that ticks land a short margin after
// frames arrive, and follows a sender whose clock drifts against ours.
//
// It corrects only while the newest arrivals share one phase on the tick grid
// (a sender at the tick rate, or at a whole fraction of it); with no frames,
// or frames of another rate, the grid stays where it is. The tick follows the
// second latest of those frames, so one frame late by accident does not move
// it, and a drifting sender is followed with a lag of its drift over the
// window.
//
// Each correction moves one deadline by at most kMaxStep, so no interval is
// ever shorter than interval - kMaxStep: two ticks never come in a burst. The
// grid moves later only by a little (frames too close before their tick or
// just after it), else earlier, so that no interval holds two frames of a
// steady sender (one of them would wait a tick).
//
// A frame late by more than the margin would miss its tick, and the next
// tick would then find two: it shows the older, and the picture runs a frame
// late until FrameSelection drops one. So while frames come one an interval,
// a tick that finds no frame waiting while its frame is due is put off a
// little (postpone), a few times at most and never close to the next tick;
// the grid stays where it was.
//
// Times are nanoseconds of the dispatch clock. One instance belongs to one
// timer and is used only on that timer's queue.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

class TickPhase {
 public:
  static constexpr std::int64_t kMargin = 500'000;        // arrival -> tick
  static constexpr std::int64_t kMaxStep = 2'000'000;     // per tick
  static constexpr std::int64_t kDeadBand = 20'000;       // smaller errors are left alone
  static constexpr std::int64_t kMaxSpread = 6'000'000;   // arrivals further apart on the grid: no common phase
  static constexpr std::size_t kWindow = 16;              // arrivals looked at
  static constexpr std::size_t kMinArrivals = 3;          // before the first correction
  static constexpr std::int64_t kPostponeBy = 2'000'000;  // a tick whose frame is late
  static constexpr int kMaxPostpones = 3;                 // per tick of the grid

  // A grid of deadlines start + n * interval.
  TickPhase(std::uint64_t start, std::uint64_t interval);

  // A payload reached the queue at `time`; a time not newer than the last one
  // given (the same payload seen again) is ignored.
  void frameArrived(std::uint64_t time);

  // Called by a tick running at `now` (at or after its deadline, less than
  // one interval late): the deadline the next tick should move to, or nothing
  // when it stays at the grid's next deadline. A deadline returned becomes the
  // start of the grid.
  std::optional<std::uint64_t> nextDeadline(std::uint64_t now);

  // Called when a tick is due at `now` and would show a frame: when to run it
  // instead, because no frame came since the last tick ran while frames come
  // one an interval; or nothing (a frame came, frames do not come one an
  // interval or stopped, the tick was put off enough, or the next tick is
  // near). Once a put-off tick ran, nextDeadline gives the grid's next deadline.
  std::optional<std::uint64_t> postpone(std::uint64_t now);

  std::uint64_t gridStart() const { return start_; }

 private:
  std::uint64_t start_;
  const std::int64_t interval_;
  std::array<std::uint64_t, kWindow> arrivals_{};  // ring, newest at (next_ - 1)
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::uint64_t lastTick_ = 0;  // when a tick last ran (nextDeadline)
  int postpones_ = 0;           // of the tick now due
};
