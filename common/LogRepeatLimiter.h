#pragma once
// Keeps one kind of log line (one call site) from flooding its sink when a
// peer makes it repeat without end. Up to `burst` lines of the kind get
// through in each window; those after them in the same window are held back
// and counted, and the count is written, as one line, just before the next
// line that gets through (or when the owner asks for it, at a link reset).
// A stream at an ordinary frame rate stays under the burst and logs every
// line as before; a flood costs `burst` lines and one count per window.
//
// Time is passed in by the caller (nanoseconds of any monotonic clock), so
// the callers use the dispatch clock that tests control.

#include <cstdint>
#include <string>

#include "common/Mutex.h"

namespace velmo {

class LogRepeatLimiter {
 public:
  static constexpr std::uint64_t kDefaultWindowNanos = 1'000'000'000;
  static constexpr std::uint32_t kDefaultBurst = 100;

  struct Verdict {
    bool write = false;          // write this line
    std::uint64_t heldBack = 0;  // lines held back before it: write heldBackLine(heldBack) first
  };

  // `label` names the kind in the count's line (the constant start of its text).
  explicit LogRepeatLimiter(std::string label, std::uint64_t windowNanos = kDefaultWindowNanos,
                            std::uint32_t burst = kDefaultBurst);

  Verdict admit(std::uint64_t nowNanos) EXCLUDES(lock_);
  // Starts a fresh window at `nowNanos`: the next `burst` lines get through.
  // For an owner whose lines took a new subject (another status card), so
  // that the change shows at once. The count held back so far stays, to be
  // reported as ever.
  void restart(std::uint64_t nowNanos) EXCLUDES(lock_);
  // The count held back and not reported yet, which is then reset.
  std::uint64_t takeHeldBack() EXCLUDES(lock_);
  // "<label> (N more held back)".
  std::string heldBackLine(std::uint64_t count) const;

 private:
  const std::string label_;
  const std::uint64_t windowNanos_;
  const std::uint32_t burst_;

  // Any thread that logs the kind.
  Mutex lock_;
  bool started_ GUARDED_BY(lock_) = false;
  std::uint64_t windowStart_ GUARDED_BY(lock_) = 0;
  std::uint32_t writtenInWindow_ GUARDED_BY(lock_) = 0;
  std::uint64_t heldBack_ GUARDED_BY(lock_) = 0;
};

}  // namespace velmo
