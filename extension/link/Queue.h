#pragma once
// The frame queue between the link client and the frame pump. Every
// operation runs whole on the serial queue `queueLock`, so none overlaps
// another; elements are shared, never copied.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/dispatch/dispatch.h"

template <class Element>
class Queue {
 public:
  Queue() : queueLock(dispatch_queue_create("com.example.ThreadSafeQueue", DISPATCH_QUEUE_SERIAL)) {}

  // No more than nine are kept, the oldest giving way: a consumer that
  // stopped taking (a retry that connects after the stream stopped) cannot
  // make the queue grow, and the next dequeue still has the newest.
  void enequeue(Element element) {
    dispatch_sync(queueLock, [&] {
      if (elements.size() > 8) elements.erase(elements.begin());
      elements.push_back(std::move(element));
    });
    lastEnqueueTime_.store(dispatch_time(DISPATCH_TIME_NOW, 0), std::memory_order_relaxed);
  }

  // Dispatch-clock time of the latest enequeue (0: none yet); the frame pump
  // aligns its tick with it. Read without the lock.
  std::uint64_t lastEnqueueTime() const { return lastEnqueueTime_.load(std::memory_order_relaxed); }

  // The newest element; nothing when empty. Nine or more waiting mean the
  // consumer fell behind: the older ones are dropped, so no tick shows a
  // frame older than the newest, and the newest is given. Dropping that one
  // too would leave a sender faster than the tick (nine or more arrive
  // between two ticks) with every tick empty: a frozen picture, neither a
  // frame nor a card, for as long as it sends.
  std::optional<Element> dequeue() {
    std::optional<Element> taken;
    dispatch_sync(queueLock, [&] {
      if (elements.empty()) return;
      taken = std::move(elements.back());
      if (elements.size() > 8) {
        elements = {};
        return;
      }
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
  std::vector<Element> elements;  // oldest first; only touched on queueLock
  const dispatch_queue_t queueLock;
  std::atomic<std::uint64_t> lastEnqueueTime_{0};
};
