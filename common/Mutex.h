#pragma once
// A mutex whose users clang's -Wthread-safety can check: fields say which
// mutex guards them (GUARDED_BY), functions what they must hold (REQUIRES).
// ConditionVariable waits on it, so code that waits for a change stays
// inside the analysis too.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define VELMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELMO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELMO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELMO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VELMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace velmo {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class ConditionVariable;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Lets go of a held mutex for a scope and takes it again at the scope's end,
// e.g. around a callback that must not run under it.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  ~MutexUnlock() RELEASE() { mutex_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mutex_;
};

// std::condition_variable over a Mutex the caller holds. A predicate reads
// guarded fields, so it says so itself: [&]() REQUIRES(lock_) { return ...; }.
// Like the standard one it may wake spuriously; the predicate forms re-check.
class ConditionVariable {
 public:
  void notifyOne() { condition_.notify_one(); }
  void notifyAll() { condition_.notify_all(); }

  void wait(Mutex& mutex) REQUIRES(mutex) {
    Adopted held(mutex);
    condition_.wait(held.lock);
  }
  template <class Predicate>
  void wait(Mutex& mutex, Predicate predicate) REQUIRES(mutex) {
    Adopted held(mutex);
    condition_.wait(held.lock, std::move(predicate));
  }

  template <class Clock, class Duration>
  std::cv_status waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mutex) {
    Adopted held(mutex);
    return condition_.wait_until(held.lock, deadline);
  }
  // False when the deadline came with the predicate still false.
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline, Predicate predicate)
      REQUIRES(mutex) {
    Adopted held(mutex);
    return condition_.wait_until(held.lock, deadline, std::move(predicate));
  }

  template <class Rep, class Period>
  std::cv_status waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mutex) {
    Adopted held(mutex);
    return condition_.wait_for(held.lock, timeout);
  }
  // False when the time ran out with the predicate still false.
  template <class Rep, class Period, class Predicate>
  bool waitFor(Mutex& mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate predicate) REQUIRES(mutex) {
    Adopted held(mutex);
    return condition_.wait_for(held.lock, timeout, std::move(predicate));
  }

 private:
  // The caller's hold on the mutex, lent to the standard wait and handed
  // back still held when the wait returns (or throws).
  struct Adopted {
    explicit Adopted(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable condition_;
};

}  // namespace velmo
