#pragma once
// A mutex whose users clang's -Wthread-safety can check: fields say which
// mutex guards them (GUARDED_BY), functions what they must hold (REQUIRES).

#include <mutex>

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

}  // namespace velmo
