#include "plugin/link/DataQueue.h"

#include "platform/foundation/NSLog.h"

void DataQueue::enqueue(NSDataRef payload) {
  velmo::MutexLock guard(lock_);
  m_array.push_back(std::move(payload));
  count_.store(static_cast<std::int32_t>(m_array.size()), std::memory_order_release);
  NSLog("DrexVideoData: IN enqueue count %d", count_.load(std::memory_order_relaxed));
}

NSDataRef DataQueue::dequeue() {
  velmo::MutexLock guard(lock_);
  if (m_array.empty()) return nullptr;
  if (m_array.size() < 9) {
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
