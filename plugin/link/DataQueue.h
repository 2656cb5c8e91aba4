#pragma once
// The plug-in's frame queue between the link client, which adds a payload per
// data packet, and the 30 Hz frame pump, which takes one per tick.
//
// A tick takes the newest payload; the older ones still waiting are dropped
// with it, since once a newer frame has been shown they can never be shown
// in order. A sender at the tick rate or slower thus has each payload shown
// once, in order, and a faster one (60 fps, or a flood of hundreds a second)
// a steady tick rate of its newest frames, never one older than a frame
// already shown, never a frame twice.
//
// `count` is the number of payloads handed in and not yet taken or dropped.
// Of nine or more only the newest nine are held, so a pump that stopped
// taking (a retry that connects after the stream stopped) cannot make the
// queue grow. One lock covers every operation; `count` and the time of the
// last enqueue are also readable on their own as atomic values.

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/LogRepeatLimiter.h"
#include "common/Mutex.h"
#include "platform/foundation/NSData.h"

class DataQueue {
 public:
  DataQueue() = default;

  void enqueue(NSDataRef payload) EXCLUDES(lock_);
  // The newest payload, the older ones dropped; nothing when empty. When nine
  // or more were waiting (the pump fell behind, or a flood) the drop is
  // logged as the skip, and the newest is still given.
  NSDataRef dequeue() EXCLUDES(lock_);
  void clear() EXCLUDES(lock_);
  std::int32_t count() const { return count_.load(std::memory_order_acquire); }
  // Dispatch-clock time of the latest enqueue (0: none yet); the frame pump
  // aligns its tick with it.
  std::uint64_t lastEnqueueTime() const { return lastEnqueueTime_.load(std::memory_order_acquire); }

 private:
  void clearLocked() REQUIRES(lock_);

  velmo::Mutex lock_;
  std::deque<NSDataRef> m_array GUARDED_BY(lock_);  // oldest first; at most the newest nine
  std::atomic<std::int32_t> count_{0};              // written under lock_
  std::atomic<std::uint64_t> lastEnqueueTime_{0};   // written under lock_
  // A sender's flood of payloads would write one enqueue line each.
  velmo::LogRepeatLimiter enqueueLog_{"DrexVideoData: IN enqueue count"};
};
