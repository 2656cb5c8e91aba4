#include "platform/dispatch/test/TestClock.h"

#include <memory>

#include "platform/dispatch/impl/DispatchClock.h"
#include "platform/dispatch/impl/RunLoopCore.h"
#include "platform/dispatch/impl/Scheduler.h"
#include "platform/dispatch/impl/StepWork.h"

namespace dispatch {
namespace {

// Until every block of `work` has run; the main run loop's blocks are run
// here when this is the main thread, since nobody else would run them.
bool waitForWork(const StepWork& work, bool onMainThread, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const std::uint64_t seen = work.changes();
    if (onMainThread) RunLoopCore::main()->run(std::chrono::steady_clock::now(), false);
    if (work.outstanding() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A block posted to the main run loop after the run above is a change
    // since `seen`, so this returns at once and the loop runs it.
    work.waitForChange(seen, deadline);
  }
}

}  // namespace

TestClock::TestClock() { Scheduler::shared().stopClock(); }

TestClock::~TestClock() { Scheduler::shared().restartClock(); }

std::uint64_t TestClock::now() const { return clockNow(); }

void TestClock::advance(std::chrono::nanoseconds delta) {
  const std::uint64_t target = now() + static_cast<std::uint64_t>(delta.count());
  // A hand-over may schedule more work; the next step picks it up.
  while (Scheduler::shared().stepStoppedClock(target)) {
  }
}

bool TestClock::step(std::chrono::nanoseconds delta, std::chrono::milliseconds bound) {
  const std::uint64_t target = now() + static_cast<std::uint64_t>(delta.count());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const bool onMainThread = RunLoopCore::current()->isMain();
  const auto work = std::make_shared<StepWork>();
  for (;;) {
    bool handedOver = false;
    {
      StepWork::Scope scope(work.get());
      handedOver = Scheduler::shared().stepStoppedClock(target);
    }
    if (!waitForWork(*work, onMainThread, deadline)) return false;
    // With nothing due by the target the clock stands there, and all the
    // step's work has run.
    if (!handedOver) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::size_t TestClock::pendingCount() const { return Scheduler::shared().pendingCount(); }

}  // namespace dispatch
