#pragma once
// Hands work over when its deadline on the dispatch clock comes: delayed
// blocks, timer-source fires and run-loop timers all wait here. One thread
// waits for the earliest deadline; under a TestClock the test's advance()
// hands the work over instead.

#include <cstdint>
#include <functional>

namespace dispatch {

class Scheduler {
 public:
  using Id = std::uint64_t;
  static Scheduler& shared();

  // `handOver` must be quick: it posts the real work to a queue or run loop.
  Id schedule(std::uint64_t deadline, std::function<void()> handOver);
  // True when the entry was still waiting (it will not run).
  bool cancel(Id id);
  // The latest deadline that is due now: the clock's time, or while a
  // TestClock steps forward on this thread, the time it steps to, so that a
  // periodic timer merges the fires of one step into one.
  std::uint64_t dueUntil() const;
};

}  // namespace dispatch
