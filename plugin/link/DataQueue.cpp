#include "plugin/link/DataQueue.h"

#include <limits>

#include "platform/foundation/NSLog.h"

namespace {
constexpr std::size_t kDropAllAt = 9;
}  // namespace

void DataQueue::enqueue(NSDataRef payload) {
  velmo::MutexLock guard(lock_);
  if (m_array.size() >= kDropAllAt) m_array.pop_front();
  m_array.push_back(std::move(payload));
  const std::int32_t count = count_.load(std::memory_order_relaxed);
  count_.store(count < std::numeric_limits<std::int32_t>::max() ? count + 1 : count, std::memory_order_release);
  NSLog("DrexVideoData: IN enqueue count %d", count_.load(std::memory_order_relaxed));
}

NSDataRef DataQueue::dequeue() {
  velmo::MutexLock guard(lock_);
  if (m_array.empty()) return nullptr;
  if (static_cast<std::size_t>(count_.load(std::memory_order_relaxed)) < kDropAllAt) {
    NSDataRef payload = std::move(m_array.front());
    m_array.pop_front();
    count_.store(static_cast<std::int32_t>(m_array.size()), std::memory_order_release);
    NSLog("DrexVideoData: IN dequeue count %d", count_.load(std::memory_order_relaxed));
    return payload;
  }
  clearLocked();
  NSLog("DrexVideoData: IN dequeue skip logic %d", count_.load(std::memory_order_relaxed));
  return nullptr;
}

void DataQueue::clear() {
  velmo::MutexLock guard(lock_);
  clearLocked();
}

void DataQueue::clearLocked() {
  m_array.clear();
  count_.store(0, std::memory_order_release);
}
