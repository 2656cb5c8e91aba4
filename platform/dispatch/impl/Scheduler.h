#pragma once
// Hands work over when its deadline on the dispatch clock comes: delayed
// blocks, timer-source fires and run-loop timers all wait here. One thread
// waits for the earliest deadline; while a test has stopped the clock
// (platform/dispatch/test/TestClock.h), its steps hand the work over instead.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace dispatch {

class Scheduler {
 public:
  using Id = std::uint64_t;
  static Scheduler& shared();

  // `handOver` must be quick: it posts the real work to a queue or run loop
  // (or runs a strict timer's short handler, see Source.cpp).
  Id schedule(std::uint64_t deadline, std::function<void()> handOver);
  // True when the entry was still waiting (it will not run).
  bool cancel(Id id);
  // The latest deadline that is due now: the clock's time, or while a
  // stopped clock steps forward on this thread, the time it steps to, so
  // that a periodic timer merges the fires of one step into one.
  std::uint64_t dueUntil() const;
  // True on the thread that waits for the deadlines and hands work over.
  static bool onWaiterThread();
  // True when no waiting entry falls due before `time`.
  bool nothingDueBefore(std::uint64_t time) const;

  // The seam through which a test clock takes the dispatch clock over; only
  // platform/dispatch/test calls these.
  // Stops the clock at the host clock's time: from then on only
  // stepStoppedClock() moves it and nothing falls due by itself.
  void stopClock();
  // Back to the host clock.
  void restartClock();
  // With the clock stopped: hands over the earliest entry due by `until`,
  // first moving the clock to its deadline, and returns true; with none due,
  // moves the clock to `until` and returns false.
  bool stepStoppedClock(std::uint64_t until);
  // Entries waiting for their deadline.
  std::size_t pendingCount() const;
};

}  // namespace dispatch
