#pragma once
// Waiting in real time for work another thread or queue does; the bound only
// keeps a broken test from hanging.

#include <chrono>
#include <thread>

#include "platform/corefoundation/CFRunLoop.h"

namespace velmo::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs what is queued on the main thread's run loop (the main queue).
inline void drainMainQueue() { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false); }

}  // namespace velmo::test
