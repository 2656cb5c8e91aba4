#pragma once
// What the bridge's camera sources share: a thread of their own that runs
// run() from start() until stop(), and the consumer's wish for pictures that
// the thread follows. A change of the wish, stop() and wake() end the
// thread's pause() at once.
//
// A subclass calls stop() in its own destructor, so that run() never
// outlives the subclass's members.
//
// Threads: wanted_ and the counters are read anywhere; wakeLock_ guards
// stopping_ and whatever a subclass changes through wake(); thread_ belongs
// to the owner's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "tools/velmo-pipewire/CameraSource.h"

namespace velmo::pipewire {

class ThreadedCameraSource : public CameraSource {
 public:
  ThreadedCameraSource(const ThreadedCameraSource&) = delete;
  ThreadedCameraSource& operator=(const ThreadedCameraSource&) = delete;

  void start(CameraSink& sink) final;
  void stop() final;
  void setStreamingWanted(bool wanted) final;

  // Times the camera's stream was started and stopped, for tests and the benchmark.
  std::uint64_t streamStarts() const { return starts_.load(); }
  std::uint64_t streamStops() const { return stops_.load(); }

 protected:
  // `threadName` names the thread for debuggers and top (at most 15 characters).
  explicit ThreadedCameraSource(const char* threadName) : threadName_(threadName) {}
  ~ThreadedCameraSource() override = default;

  // The source's thread, until stopping() says to end.
  virtual void run(CameraSink& sink) = 0;

  bool wanted() const { return wanted_.load(); }
  bool stopping();
  // Waits up to `timeout`, less when stopped, when the wish changes from
  // what it was, or once `ready` (called with the lock held) holds. False
  // when the source is stopping.
  bool pause(std::chrono::milliseconds timeout, const std::function<bool()>& ready = {});
  // Runs `change` with the lock held and ends a pause (any thread).
  void wake(const std::function<void()>& change);

  void countStart() { starts_.fetch_add(1); }
  void countStop() { stops_.fetch_add(1); }

 private:
  const char* const threadName_;
  std::atomic<bool> wanted_{false};
  std::atomic<std::uint64_t> starts_{0}, stops_{0};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by wakeLock_
  std::thread thread_;
};

}  // namespace velmo::pipewire
