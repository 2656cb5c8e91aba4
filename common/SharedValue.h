#pragma once
// A shared_ptr that one thread replaces while others read it: a reader gets
// its own reference, so the value it holds stays alive and unchanged however
// often it is replaced meanwhile. The internal lock is held only for the
// pointer copy, never while a value is built or destroyed.

#include <memory>
#include <utility>

#include "common/Mutex.h"

namespace velmo {

template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  std::shared_ptr<T> load() const EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return value_;
  }
  void store(std::shared_ptr<T> value) EXCLUDES(lock_) {
    {
      MutexLock guard(lock_);
      std::swap(value_, value);
    }
    // The old value, if this was its last reference, goes here, unlocked.
  }

 private:
  mutable Mutex lock_;
  std::shared_ptr<T> value_ GUARDED_BY(lock_);
};

}  // namespace velmo
