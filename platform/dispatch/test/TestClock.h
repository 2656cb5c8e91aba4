#pragma once
// The dispatch clock under a test's hand: delayed blocks, timer sources and
// run-loop timers wait for advance() instead of the host clock. Linked into
// test programs only (velmo_dispatch_testclock).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dispatch {

// While alive, time stands still except through advance(). One at a time.
class TestClock {
 public:
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  std::uint64_t now() const;
  // Moves time forward, handing every delayed block and timer fire that falls
  // due to its queue or run loop in deadline order; the fires of a periodic
  // timer source within one step come as one call with their count, as after
  // a stall. Returns once they are handed over, not when they have run.
  void advance(std::chrono::nanoseconds delta);
  // Number of delayed blocks and armed timers waiting for their deadline.
  std::size_t pendingCount() const;
};

}  // namespace dispatch
