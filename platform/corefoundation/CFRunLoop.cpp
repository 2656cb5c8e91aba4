#include "platform/corefoundation/CFRunLoop.h"

#include <chrono>
#include <cmath>

#include "common/Mutex.h"
#include "platform/dispatch/impl/DispatchClock.h"
#include "platform/dispatch/impl/RunLoopCore.h"
#include "platform/dispatch/impl/Scheduler.h"

struct __CFRunLoop final : cf::Object {
  explicit __CFRunLoop(std::shared_ptr<dispatch::RunLoopCore> core) : core(std::move(core)) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFRunLoop");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  const std::shared_ptr<dispatch::RunLoopCore> core;
};

struct __CFRunLoopTimer final : cf::Object {
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFRunLoopTimer");
    return id;
  }
  CFTypeID typeID() const override { return type(); }

  velmo::Mutex lock;
  CFAbsoluteTime fireDate GUARDED_BY(lock) = 0;
  CFTimeInterval interval GUARDED_BY(lock) = 0;
  bool valid GUARDED_BY(lock) = true;
  std::shared_ptr<dispatch::RunLoopCore> core GUARDED_BY(lock);
  // The id of the pending scheduler entry, or 0 when there is none to cancel.
  dispatch::Scheduler::Id armed GUARDED_BY(lock) = 0;
  std::function<void(CFRunLoopTimerRef)> block GUARDED_BY(lock);

  // The scheduled entry holds a reference, as the run loop retains the
  // timers added to it.
  void arm() REQUIRES(lock) {
    // Seconds become the nanoseconds the dispatch clock counts: 2.5 gives 2500000000.
    const auto deadline = static_cast<std::uint64_t>(std::llround(fireDate * 1e9));
    // The closure captures a bare pointer, so this reference keeps the timer alive. It is given
    // back once: by the entry if the timer was invalidated, after fire, or by a successful cancel.
    CFRetain(this);
    armed = dispatch::Scheduler::shared().schedule(deadline, [this] {
      std::shared_ptr<dispatch::RunLoopCore> target;
      {
        // The caller of arm holds the lock until armed is set, so an entry that starts at once on
        // another thread waits here and its reset to 0 comes last.
        velmo::MutexLock guard(lock);
        armed = 0;
        target = valid ? core : nullptr;
      }
      if (!target) {
        CFRelease(this);
        return;
      }
      // The handler runs on the timer's loop; the reference is released after fire, which still
      // uses the timer once the handler returns.
      target->perform([this] {
        fire();
        CFRelease(this);
      });
    });
  }

  void fire() {
    std::function<void(CFRunLoopTimerRef)> handler;
    {
      velmo::MutexLock guard(lock);
      if (!valid) return;
      // A copy lets the handler run unlocked and survive its own call to CFRunLoopTimerInvalidate,
      // which moves block away.
      handler = block;
    }
    handler(this);
    velmo::MutexLock guard(lock);
    // Checked again because the timer may have been invalidated while the handler ran; arming it
    // then would bring it back.
    if (!valid) return;
    if (interval > 0) {
      // The next date counts from the planned one, not from now, so delays do not add up: due at
      // 10 with interval 2 and handled at 10.3, it is next due at 12.
      fireDate += interval;
      arm();
    } else {
      valid = false;
      block = nullptr;
    }
  }
};

namespace {

CFRunLoopRef wrap(const std::shared_ptr<dispatch::RunLoopCore>& core) {
  // Run loops live as long as the process, like their threads' loops.
  static velmo::Mutex lock;
  // Never freed: run loops outlive every user, static destructors included.
  static auto& known = *new std::vector<std::pair<dispatch::RunLoopCore*, __CFRunLoop*>>();
  velmo::MutexLock guard(lock);
  for (auto& [c, loop] : known) {
    if (c == core.get()) return loop;
  }
  // The wrapper shares ownership of the core, so the address used as the key cannot be reused by
  // another core.
  auto* loop = new __CFRunLoop(core);
  cf::markImmortal(loop);
  known.emplace_back(core.get(), loop);
  return loop;
}

}  // namespace

CFRunLoopRef CFRunLoopGetCurrent() { return wrap(dispatch::RunLoopCore::current()); }
CFRunLoopRef CFRunLoopGetMain() { return wrap(dispatch::RunLoopCore::main()); }

void CFRunLoopRun() { dispatch::RunLoopCore::current()->run(std::nullopt, false); }

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
  // The wait is bounded in real time: a test that holds the dispatch clock
  // still can run the loop for a moment without deadlocking itself.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  switch (dispatch::RunLoopCore::current()->run(until, returnAfterSourceHandled)) {
    case dispatch::RunLoopCore::Result::stopped:
      return kCFRunLoopRunStopped;
    case dispatch::RunLoopCore::Result::handledSource:
      return kCFRunLoopRunHandledSource;
    case dispatch::RunLoopCore::Result::finished:
      return kCFRunLoopRunFinished;
    case dispatch::RunLoopCore::Result::timedOut:
      break;
  }
  return kCFRunLoopRunTimedOut;
}

void CFRunLoopStop(CFRunLoopRef runLoop) {
  if (runLoop) runLoop->core->stop();
}

void CFRunLoopWakeUp(CFRunLoopRef runLoop) {
  if (runLoop) runLoop->core->wakeUp();
}

void CFRunLoopPerformBlock(CFRunLoopRef runLoop, CFTypeRef, std::function<void()> block) {
  if (runLoop && block) runLoop->core->perform(std::move(block));
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent() { return static_cast<double>(dispatch::clockNow()) / 1e9; }

CFRunLoopTimerRef CFRunLoopTimerCreateWithHandler(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                                  CFOptionFlags, CFIndex,
                                                  std::function<void(CFRunLoopTimerRef)> block) {
  auto* timer = new __CFRunLoopTimer();
  velmo::MutexLock guard(timer->lock);  // not shared yet; held so the analysis sees every write locked
  timer->fireDate = fireDate;
  timer->interval = interval;
  timer->block = std::move(block);
  return timer;
}

void CFRunLoopAddTimer(CFRunLoopRef runLoop, CFRunLoopTimerRef timer, CFRunLoopMode) {
  if (!runLoop || !timer) return;
  velmo::MutexLock guard(timer->lock);
  // A timer joins one loop, once: core is never cleared, so a second add is ignored, as is one
  // after invalidation.
  if (!timer->valid || timer->core) return;
  timer->core = runLoop->core;
  timer->arm();
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer) {
  if (!timer) return;
  // Declared before the guard and so destroyed after it: whatever the handler captured is freed
  // with the lock released.
  std::function<void(CFRunLoopTimerRef)> released;
  velmo::MutexLock guard(timer->lock);
  timer->valid = false;
  released = std::move(timer->block);
  // A successful cancel means the entry will not run, so its reference is given back here.
  // Otherwise the callback releases it, and finds valid already false.
  if (timer->armed && dispatch::Scheduler::shared().cancel(timer->armed)) {
    timer->armed = 0;
    CFRelease(timer);  // the scheduled entry's reference; never the last while the caller holds one
  }
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer) {
  if (!timer) return false;
  velmo::MutexLock guard(timer->lock);
  // A one-shot timer still counts as valid inside its own handler; fire clears the flag after the
  // handler returns.
  return timer->valid;
}
