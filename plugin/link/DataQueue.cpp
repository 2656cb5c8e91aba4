#include "plugin/link/DataQueue.h"

#include <limits>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSLog.h"

namespace {
constexpr std::size_t kHeld = 9;
}  // namespace

void DataQueue::enqueue(NSDataRef payload) {
  velmo::MutexLock guard(lock_);
  if (m_array.size() >= kHeld) m_array.pop_front();
  m_array.push_back(std::move(payload));
  ++arrived_;
  const std::int32_t count = count_.load(std::memory_order_relaxed);
  count_.store(count < std::numeric_limits<std::int32_t>::max() ? count + 1 : count, std::memory_order_release);
  lastEnqueueTime_.store(dispatch_time(DISPATCH_TIME_NOW, 0), std::memory_order_release);
  const auto verdict = enqueueLog_.admit(dispatch_time(DISPATCH_TIME_NOW, 0));
  if (verdict.heldBack) NSLog("%s", enqueueLog_.heldBackLine(verdict.heldBack).c_str());
  if (verdict.write) NSLog("DrexVideoData: IN enqueue count %d", count_.load(std::memory_order_relaxed));
}

NSDataRef DataQueue::dequeue() {
  velmo::MutexLock guard(lock_);
  return takeLocked(0);
}

NSDataRef DataQueue::dequeue(FrameSelection& selection) {
  velmo::MutexLock guard(lock_);
  return takeLocked(selection.toDrop(m_array.size(), arrived_));
}

NSDataRef DataQueue::takeLocked(std::size_t drop) {
  if (m_array.empty()) return nullptr;
  m_array.erase(m_array.begin(), m_array.begin() + static_cast<std::ptrdiff_t>(drop));
  NSDataRef payload = std::move(m_array.front());
  m_array.pop_front();
  count_.store(static_cast<std::int32_t>(m_array.size()), std::memory_order_release);
  if (drop > 0) {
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
