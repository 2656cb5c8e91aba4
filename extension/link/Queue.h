#pragma once
// The frame queue between the link client and the frame pump. Every
// operation runs whole on the serial queue `queueLock`, so none overlaps
// another; elements are shared, never copied. Elements come out oldest
// first; which of them a frame tick shows is FrameSelection's rule.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>

#include "common/FrameSelection.h"
#include "platform/dispatch/dispatch.h"

template <class Element>
class Queue {
 public:
  // More are never kept, the oldest giving way: a consumer that stopped
  // taking (a retry that connects after the stream stopped) cannot make the
  // queue grow.
  static constexpr std::size_t kMaxElements = 9;

  Queue() : queueLock(dispatch_queue_create("com.example.ThreadSafeQueue", DISPATCH_QUEUE_SERIAL)) {}

  void enequeue(Element element) {
    dispatch_sync(queueLock, [&] {
      if (elements.size() >= kMaxElements) elements.pop_front();
      elements.push_back(std::move(element));
      ++arrived;
    });
    lastEnqueueTime_.store(dispatch_time(DISPATCH_TIME_NOW, 0), std::memory_order_relaxed);
  }

  // Dispatch-clock time of the latest enequeue (0: none yet); the frame pump
  // aligns its tick with it. Read without the lock.
  std::uint64_t lastEnqueueTime() const { return lastEnqueueTime_.load(std::memory_order_relaxed); }

  // The oldest element; nothing when empty.
  std::optional<Element> dequeue() {
    std::optional<Element> taken;
    dispatch_sync(queueLock, [&] { taken = takeOldest(); });
    return taken;
  }

  // For a frame tick: the oldest element once `selection` has had the older
  // ones it leaves out dropped; nothing when empty.
  std::optional<Element> dequeue(FrameSelection& selection) {
    std::optional<Element> taken;
    dispatch_sync(queueLock, [&] {
      const std::size_t drop = selection.toDrop(elements.size(), arrived);
      elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(drop));
      taken = takeOldest();
    });
    return taken;
  }

  // The element added last, taken out; nothing when empty.
  std::optional<Element> dequeueNewest() {
    std::optional<Element> taken;
    dispatch_sync(queueLock, [&] {
      if (elements.empty()) return;
      taken = std::move(elements.back());
      elements.pop_back();
    });
    return taken;
  }

  bool isEmpty() const {
    bool empty = false;
    dispatch_sync(queueLock, [&] { empty = elements.empty(); });
    return empty;
  }

  void clear() {
    dispatch_sync(queueLock, [&] {
      if (!elements.empty()) elements = {};
    });
  }

 private:
  std::optional<Element> takeOldest() {
    if (elements.empty()) return std::nullopt;
    std::optional<Element> taken = std::move(elements.front());
    elements.pop_front();
    return taken;
  }

  // Only touched on queueLock.
  std::deque<Element> elements;  // oldest first
  std::uint64_t arrived = 0;     // elements ever added
  const dispatch_queue_t queueLock;
  std::atomic<std::uint64_t> lastEnqueueTime_{0};
};
