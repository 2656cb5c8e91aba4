#pragma once
// The plug-in's frame queue: first in, first out, and everything dropped once
// the frame pump falls more than eight payloads behind. One lock covers every
// operation; `count` is also readable on its own as one atomic value.
//
// `count` is the number of payloads handed in and not yet taken or dropped,
// as the drop rule counts them. Of nine or more only the newest nine are
// held, since the next dequeue drops them all anyway: a pump that stopped
// taking (a retry that connects after the stream stopped) cannot make the
// queue grow.

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/Mutex.h"
#include "platform/foundation/NSData.h"

class DataQueue {
 public:
  DataQueue() = default;

  void enqueue(NSDataRef payload) EXCLUDES(lock_);
  // The oldest payload; nothing when empty or when nine or more were waiting
  // (they are then all dropped).
  NSDataRef dequeue() EXCLUDES(lock_);
  void clear() EXCLUDES(lock_);
  std::int32_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  void clearLocked() REQUIRES(lock_);

  velmo::Mutex lock_;
  std::deque<NSDataRef> m_array GUARDED_BY(lock_);  // all of them below nine, else the newest nine
  std::atomic<std::int32_t> count_{0};              // written under lock_
};
