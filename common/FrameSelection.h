#pragma once
// Which of the waiting payloads a frame pump's tick shows (the extension's
// 60 Hz tick and the plug-in's 30 Hz one). The frame queues give payloads
// oldest first; before a tick takes one, this says how many of the oldest to
// drop. A frame is thus shown at most once and never after a newer one.
//
// - A sender at or below the tick rate, steady or in bursts of up to
//   kMaxWaiting frames, has every frame shown in order: the queue drains
//   between bursts, and nothing is dropped.
// - A sender clearly faster than the tick (more than half as many frames
//   again as ticks over the last kWindow ticks; a flood, or a stall that let
//   go of the frames it held, counts too) has its newest frame shown on every
//   tick, the others dropped.
// - A sender a little faster than the tick leaves a standing queue: when at
//   least two payloads waited at each of the last kWindow ticks, the excess
//   is dropped, so the picture never lags more than a frame or two behind.
// - More than kMaxWaiting waiting is more than a burst the next ticks can
//   show in time: the oldest beyond them go.
//
// Only counts are looked at, no times, so a tick that ran late or was put
// off (TickPhase) counts like any other. One instance belongs to one frame
// timer and is used only by its ticks (on the timer's queue, under the frame
// queue's lock while it decides).

#include <array>
#include <cstddef>
#include <cstdint>

class FrameSelection {
 public:
  static constexpr std::size_t kWindow = 8;      // ticks looked back on
  static constexpr std::size_t kMaxWaiting = 4;  // the largest burst shown whole

  // A tick is about to take a payload: `waiting` payloads wait, and
  // `arrived` payloads have ever been handed to the queue (a running count).
  // Returns how many of the oldest waiting to drop before the oldest left is
  // shown; never more than `waiting` - 1, so a tick that finds payloads
  // always has one to show.
  std::size_t toDrop(std::size_t waiting, std::uint64_t arrived);

  // The tick showed no live frame (a status card), or the timer is new: what
  // the ticks before saw says nothing about the frames to come.
  void reset();

 private:
  std::array<std::size_t, kWindow> waiting_{};     // ring: payloads found per tick, less what was dropped since
  std::array<std::uint64_t, kWindow> arrivals_{};  // ring: payloads arrived since the tick before
  std::size_t next_ = 0;
  std::size_t ticks_ = 0;  // ticks in the rings, up to kWindow
  std::uint64_t lastArrived_ = 0;
  bool started_ = false;  // lastArrived_ holds a count
};
