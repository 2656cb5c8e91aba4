/*
 * Holds at most nine payloads under one lock and gives out only the latest. A take empties the
 * whole queue, so the running count that enqueue keeps starts again from zero.
 */
#include "plugin/link/DataQueue.h"

#include <limits>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSLog.h"

namespace {
constexpr std::size_t kSkipAt = 9;
}  // namespace

void DataQueue::enqueue(NSDataRef payload) {
  velmo::MutexLock guard(lock_);
  if (m_array.size() >= kSkipAt) m_array.pop_front();
  m_array.push_back(std::move(payload));
  const std::int32_t count = count_.load(std::memory_order_relaxed);
  // Goes on past the nine held: twelve enqueues without a take leave nine entries and a count of
  // 12. It stays at the int32 maximum, since one more would overflow.
  count_.store(count < std::numeric_limits<std::int32_t>::max() ? count + 1 : count, std::memory_order_release);
  lastEnqueueTime_.store(dispatch_time(DISPATCH_TIME_NOW, 0), std::memory_order_release);
  const auto verdict = enqueueLog_.admit(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (verdict.heldBack) NSLog("%s", enqueueLog_.heldBackLine(verdict.heldBack).c_str());
  if (verdict.write) NSLog("DrexVideoData: IN enqueue count %d", count_.load(std::memory_order_relaxed));
}

NSDataRef DataQueue::dequeue() {
  velmo::MutexLock guard(lock_);
  if (m_array.empty()) return nullptr;
  // Must be read before clearLocked() zeroes the count; eight waiting give false, nine true.
  const bool skipped = static_cast<std::size_t>(count_.load(std::memory_order_relaxed)) >= kSkipAt;
  NSDataRef payload = std::move(m_array.back());
  clearLocked();
  if (skipped) {
    NSLog("DrexVideoData: IN dequeue skip logic %d", count_.load(std::memory_order_relaxed));
  } else {
    NSLog("DrexVideoData: IN dequeue count %d", count_.load(std::memory_order_relaxed));
  }
  return payload;
}

void DataQueue::clear() {
  velmo::MutexLock guard(lock_);
  clearLocked();
}

void DataQueue::clearLocked() {
  m_array.clear();
  count_.store(0, std::memory_order_release);
}
