#pragma once
// What the log and output captures share: the list of live captures that the
// writing threads append to, and counting a text's occurrences.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/Mutex.h"

namespace os::detail {

inline std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

// Registry of the live captures of one sink; guarded by its own lock.
template <class Capture>
class CaptureList {
 public:
  void add(Capture* c) {
    velmo::MutexLock guard(lock_);
    captures_.push_back(c);
  }
  void remove(Capture* c) {
    velmo::MutexLock guard(lock_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), c), captures_.end());
  }
  template <class F>
  void forEach(F&& f) {
    velmo::MutexLock guard(lock_);
    for (auto* c : captures_) f(*c);
  }

 private:
  velmo::Mutex lock_;
  std::vector<Capture*> captures_ GUARDED_BY(lock_);
};

}  // namespace os::detail
