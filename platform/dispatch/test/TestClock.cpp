#include "platform/dispatch/test/TestClock.h"

#include "platform/dispatch/DispatchClock.h"
#include "platform/dispatch/Scheduler.h"

namespace dispatch {

TestClock::TestClock() { Scheduler::shared().stopClock(); }

TestClock::~TestClock() { Scheduler::shared().restartClock(); }

std::uint64_t TestClock::now() const { return clockNow(); }

void TestClock::advance(std::chrono::nanoseconds delta) {
  const std::uint64_t target = now() + static_cast<std::uint64_t>(delta.count());
  // A hand-over may schedule more work; the next step picks it up.
  while (Scheduler::shared().stepStoppedClock(target)) {
  }
}

std::size_t TestClock::pendingCount() const { return Scheduler::shared().pendingCount(); }

}  // namespace dispatch
