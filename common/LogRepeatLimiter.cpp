/*
 * Counts log lines per time window under one lock. admit() opens windows and decides, restart()
 * opens one early, and the held-back count outlives windows until admit() or takeHeldBack() hands
 * it out and zeroes it.
 */
#include "common/LogRepeatLimiter.h"

#include <utility>

namespace velmo {

LogRepeatLimiter::LogRepeatLimiter(std::string label, std::uint64_t windowNanos, std::uint32_t burst)
    : label_(std::move(label)), windowNanos_(windowNanos), burst_(burst) {}

LogRepeatLimiter::Verdict LogRepeatLimiter::admit(std::uint64_t nowNanos) {
  MutexLock guard(lock_);
  // A clock that went back (another clock's value) starts a window as well.
  if (!started_ || nowNanos < windowStart_ || nowNanos - windowStart_ >= windowNanos_) {
    started_ = true;
    windowStart_ = nowNanos;
    writtenInWindow_ = 0;
  }
  if (writtenInWindow_ >= burst_) {
    ++heldBack_;
    return Verdict{false, 0};
  }
  ++writtenInWindow_;
  // With a burst of 2, five calls in one window write two; the next window's first call returns 3
  // held back.
  return Verdict{true, std::exchange(heldBack_, 0)};
}

void LogRepeatLimiter::restart(std::uint64_t nowNanos) {
  MutexLock guard(lock_);
  started_ = true;
  windowStart_ = nowNanos;
  writtenInWindow_ = 0;
}

std::uint64_t LogRepeatLimiter::takeHeldBack() {
  MutexLock guard(lock_);
  return std::exchange(heldBack_, 0);
}

std::string LogRepeatLimiter::heldBackLine(std::uint64_t count) const {
  return label_ + " (" + std::to_string(count) + " more held back)";
}

}  // namespace velmo
