/*
 * Runs a subclass's run() on one thread and lets other threads cut its waits short. The stop flag
 * changes under wakeLock_, and a changed wish is followed by taking that lock, before the notify.
 * stop() joins the thread, so the sink given to start() must live until stop() returns.
 */
#include "tools/velmo-pipewire/ThreadedCameraSource.h"

#include <pthread.h>

namespace velmo::pipewire {

void ThreadedCameraSource::start(CameraSink& sink) {
  {
    std::lock_guard guard(wakeLock_);
    stopping_ = false;
  }
  thread_ = std::thread([this, &sink] { run(sink); });
  pthread_setname_np(thread_.native_handle(), threadName_);
}

void ThreadedCameraSource::stop() {
  {
    std::lock_guard guard(wakeLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ThreadedCameraSource::setStreamingWanted(bool wanted) {
  if (wanted_.exchange(wanted) == wanted) return;
  // Take the lock so that the wake-up cannot fall between the thread's check and its wait.
  { std::lock_guard guard(wakeLock_); }
  wake_.notify_all();
}

bool ThreadedCameraSource::stopping() {
  std::lock_guard guard(wakeLock_);
  return stopping_;
}

bool ThreadedCameraSource::pause(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  std::unique_lock guard(wakeLock_);
  // The wish is compared with its value on entry, so a change made before the call does not
  // shorten the wait.
  const bool wantedNow = wanted_.load();
  wake_.wait_for(guard, timeout, [&] { return stopping_ || wanted_.load() != wantedNow || (ready && ready()); });
  return !stopping_;
}

void ThreadedCameraSource::wake(const std::function<void()>& change) {
  {
    std::lock_guard guard(wakeLock_);
    change();
  }
  wake_.notify_all();
}

}  // namespace velmo::pipewire
