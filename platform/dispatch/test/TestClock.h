#pragma once
// The dispatch clock under a test's hand: delayed blocks, timer sources and
// run-loop timers wait for advance() or step() instead of the host clock. Linked into
// test programs only (velmo_dispatch_testclock).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dispatch {

// While alive, time stands still except through advance() and step(). One
// at a time; used from one thread.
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
  // Moves time forward and runs what falls due: one deadline at a time, the
  // clock standing at each deadline while its work runs, it waits until the
  // blocks and handler calls handed to queues and run loops have run, with
  // what those post in turn without delay and what they schedule that falls
  // due within the step. On the main thread it runs the main run loop
  // meanwhile. Work that another thread (a socket's) posts later is not
  // waited for. False when the work has not ended within `bound` of real
  // time (a block that blocks or posts itself forever): the test fails
  // instead of hanging.
  [[nodiscard]] bool step(std::chrono::nanoseconds delta, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Number of delayed blocks and armed timers waiting for their deadline.
  std::size_t pendingCount() const;
};

}  // namespace dispatch
