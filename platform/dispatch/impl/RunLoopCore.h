#pragma once
// The per-thread loop behind CFRunLoop and the main queue: blocks performed
// on it run on its thread, in order, while that thread runs it.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "common/Mutex.h"

namespace dispatch {

class RunLoopCore {
 public:
  // The loop of the calling thread, made on first use.
  static std::shared_ptr<RunLoopCore> current();
  // The loop of the process's initial thread.
  static std::shared_ptr<RunLoopCore> main();

  void perform(std::function<void()> block);
  void stop();
  void wakeUp();

  enum class Result { finished, stopped, timedOut, handledSource };
  // Runs blocks until stopped, until `until` (steady clock) passes, or, with
  // `returnAfterSourceHandled`, after the first block. `until` in the past
  // runs only what is already queued.
  Result run(std::optional<std::chrono::steady_clock::time_point> until, bool returnAfterSourceHandled);
  bool isMain() const { return isMain_; }

 private:
  explicit RunLoopCore(bool isMain) : isMain_(isMain) {}
  const bool isMain_;
  velmo::Mutex lock_;
  velmo::ConditionVariable wake_;
  std::deque<std::function<void()>> blocks_ GUARDED_BY(lock_);
  bool stopRequested_ GUARDED_BY(lock_) = false;
  bool woken_ GUARDED_BY(lock_) = false;
};

}  // namespace dispatch
