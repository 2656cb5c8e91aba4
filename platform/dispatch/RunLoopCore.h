#pragma once
// The per-thread loop behind CFRunLoop and the main queue: blocks performed
// on it run on its thread, in order, while that thread runs it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> blocks_;  // guarded by lock_
  bool stopRequested_ = false;                // guarded by lock_
  bool woken_ = false;                        // guarded by lock_
};

}  // namespace dispatch
