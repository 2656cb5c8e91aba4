/*
 * Implements the bounded pointer queue as a ring over a vector that is sized at creation and never
 * grows. Enqueue writes just past the newest element and Dequeue takes the one at head, each under
 * the queue's lock. A full queue refuses new elements instead of overwriting old ones.
 */
#include "platform/coremedia/CMSimpleQueue.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "common/Mutex.h"

struct opaqueCMSimpleQueue final : cf::Object {
  explicit opaqueCMSimpleQueue(std::int32_t capacity) : slots(static_cast<std::size_t>(capacity), nullptr) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CMSimpleQueue");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override {
    velmo::MutexLock guard(lock);
    char text[96];
    std::snprintf(text, sizeof text, "<CMSimpleQueue %p> %zu of %zu", static_cast<const void*>(this), count,
                  slots.size());
    return text;
  }

  // A ring of fixed size; the producer (frame timer) and the consumer (the
  // camera client) are on different threads, so every field is guarded.
  mutable velmo::Mutex lock;
  // The live elements are the count slots from head onward, wrapping at the end; the other slots
  // are null. The vector's size is the capacity.
  std::vector<const void*> slots GUARDED_BY(lock);
  std::size_t head GUARDED_BY(lock) = 0;  // index of the oldest element
  std::size_t count GUARDED_BY(lock) = 0;
};

OSStatus CMSimpleQueueCreate(CFAllocatorRef, std::int32_t capacity, CMSimpleQueueRef* queueOut) {
  if (!queueOut) return kCMSimpleQueueError_RequiredParameterMissing;
  *queueOut = nullptr;
  // Keeps the size at 1 or more, which the modulo in Enqueue and Dequeue needs, and stops a
  // negative number from turning into a huge size.
  if (capacity < 1) return kCMSimpleQueueError_ParameterOutOfRange;
  try {
    *queueOut = new opaqueCMSimpleQueue(capacity);
  } catch (const std::bad_alloc&) {
    return kCMSimpleQueueError_AllocationFailed;
  }
  return 0;
}

OSStatus CMSimpleQueueEnqueue(CMSimpleQueueRef queue, const void* element) {
  // A null element is refused because Dequeue returns null to mean empty.
  if (!queue || !element) return kCMSimpleQueueError_RequiredParameterMissing;
  velmo::MutexLock guard(queue->lock);
  if (queue->count == queue->slots.size()) return kCMSimpleQueueError_QueueIsFull;
  // With 4 slots, head 3 and count 2, the elements are in slots 3 and 0, and the new one goes to
  // (3 + 2) % 4 = 1.
  queue->slots[(queue->head + queue->count) % queue->slots.size()] = element;
  ++queue->count;
  return 0;
}

const void* CMSimpleQueueDequeue(CMSimpleQueueRef queue) {
  if (!queue) return nullptr;
  velmo::MutexLock guard(queue->lock);
  if (queue->count == 0) return nullptr;
  const void* element = queue->slots[queue->head];
  queue->slots[queue->head] = nullptr;
  queue->head = (queue->head + 1) % queue->slots.size();
  --queue->count;
  return element;
}

std::int32_t CMSimpleQueueGetCount(CMSimpleQueueRef queue) {
  if (!queue) return 0;
  velmo::MutexLock guard(queue->lock);
  return static_cast<std::int32_t>(queue->count);
}

std::int32_t CMSimpleQueueGetCapacity(CMSimpleQueueRef queue) {
  if (!queue) return 0;
  velmo::MutexLock guard(queue->lock);
  return static_cast<std::int32_t>(queue->slots.size());
}

namespace cm {

// Dequeue drops the lock before returning, so CFRelease runs without it. Elements enqueued
// meanwhile are released too, as the loop ends only when it finds the queue empty.
void releaseAll(CMSimpleQueueRef queue) {
  while (const void* element = CMSimpleQueueDequeue(queue)) CFRelease(element);
}

}  // namespace cm
