/*
 * Blocks posted from any thread wait in a queue that only run() empties. perform(), stop() and
 * wakeUp() change the shared state under the lock, then signal. run() rechecks that state after
 * each wait, so a spurious wake-up just leads to another wait.
 */
#include "platform/dispatch/impl/RunLoopCore.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/dispatch/impl/StepWork.h"

namespace dispatch {
namespace {

// On Linux the initial thread's id equals the process id.
bool onInitialThread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace

std::shared_ptr<RunLoopCore> RunLoopCore::main() {
  // Never destroyed: detached worker threads may post to it during exit.
  static const auto* instance = new std::shared_ptr<RunLoopCore>(new RunLoopCore(true));
  return *instance;
}

std::shared_ptr<RunLoopCore> RunLoopCore::current() {
  thread_local const std::shared_ptr<RunLoopCore> instance =
      onInitialThread() ? main() : std::shared_ptr<RunLoopCore>(new RunLoopCore(false));
  return instance;
}

void RunLoopCore::perform(std::function<void()> block) {
  block = StepWork::track(std::move(block));
  velmo::MutexLock guard(lock_);
  blocks_.push_back(std::move(block));
  wake_.notifyOne();
}

void RunLoopCore::stop() {
  velmo::MutexLock guard(lock_);
  stopRequested_ = true;
  wake_.notifyOne();
}

void RunLoopCore::wakeUp() {
  velmo::MutexLock guard(lock_);
  woken_ = true;
  wake_.notifyOne();
}

RunLoopCore::Result RunLoopCore::run(std::optional<std::chrono::steady_clock::time_point> until,
                                     bool returnAfterSourceHandled) {
  velmo::MutexLock guard(lock_);
  bool handled = false;
  for (;;) {
    // Checked before the queue: a stop leaves queued blocks for the next run, and one requested
    // between runs ends the next run at once.
    if (stopRequested_) {
      stopRequested_ = false;
      return Result::stopped;
    }
    if (!blocks_.empty()) {
      auto block = std::move(blocks_.front());
      blocks_.pop_front();
      {
        // Unlocked so that the block can itself call perform() or stop() on this loop.
        velmo::MutexUnlock unlocked(lock_);
        block();
      }
      handled = true;
      if (returnAfterSourceHandled) return Result::handledSource;
      continue;
    }
    // Reached only with an empty queue, so blocks queued by running blocks still run past the
    // deadline.
    if (until && std::chrono::steady_clock::now() >= *until) return handled ? Result::handledSource : Result::timedOut;
    woken_ = false;
    if (until) {
      wake_.waitUntil(lock_, *until);
    } else {
      wake_.wait(lock_);
    }
  }
}

}  // namespace dispatch
