#pragma once
// The plug-in's frame queue between the link client, which adds a payload per
// data packet, and the 30 Hz frame pump, which takes one per tick. Payloads
// come out oldest first; which of them a tick shows, and which it drops, is
// FrameSelection's rule.
//
// `count` is the number of payloads waiting, and those the queue let go of
// since the last take: only the newest nine are held, so a pump that stopped
// taking (a retry that connects after the stream stopped) cannot make the
// queue grow. One lock covers every operation; `count` and the time of the
// last enqueue are also readable on their own as atomic values.

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/FrameSelection.h"
#include "common/LogRepeatLimiter.h"
#include "common/Mutex.h"
#include "platform/foundation/NSData.h"

class DataQueue {
 public:
  DataQueue() = default;

  void enqueue(NSDataRef payload) EXCLUDES(lock_);
  // The oldest payload; nothing when empty.
  NSDataRef dequeue() EXCLUDES(lock_);
  // For a frame tick: the oldest payload once `selection` has had the older
  // ones it leaves out dropped (logged as the skip); nothing when empty.
  NSDataRef dequeue(FrameSelection& selection) EXCLUDES(lock_);
  void clear() EXCLUDES(lock_);
  std::int32_t count() const { return count_.load(std::memory_order_acquire); }
  // Dispatch-clock time of the latest enqueue (0: none yet); the frame pump
  // aligns its tick with it.
  std::uint64_t lastEnqueueTime() const { return lastEnqueueTime_.load(std::memory_order_acquire); }

 private:
  void clearLocked() REQUIRES(lock_);
  NSDataRef takeLocked(std::size_t drop) REQUIRES(lock_);

  velmo::Mutex lock_;
  std::deque<NSDataRef> m_array GUARDED_BY(lock_);  // oldest first; at most the newest nine
  std::uint64_t arrived_ GUARDED_BY(lock_) = 0;     // payloads ever added
  std::atomic<std::int32_t> count_{0};              // written under lock_
  std::atomic<std::uint64_t> lastEnqueueTime_{0};   // written under lock_
  // A sender's flood of payloads would write one enqueue line each.
  velmo::LogRepeatLimiter enqueueLog_{"DrexVideoData: IN enqueue count"};
};
