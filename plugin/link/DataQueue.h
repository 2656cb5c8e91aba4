#pragma once
// The plug-in's frame queue: first in, first out, and everything dropped once
// the frame pump falls more than eight payloads behind. One lock covers every
// operation; `count` is also readable on its own as one atomic value.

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
  std::deque<NSDataRef> m_array GUARDED_BY(lock_);
  std::atomic<std::int32_t> count_{0};  // written under lock_
};
