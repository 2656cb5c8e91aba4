// Timer sources: deadlines on the dispatch clock at start + n * interval, so
// a periodic timer does not drift. The handler never runs concurrently with
// itself, also on a concurrent queue: fires that fall due while it is queued
// merge into that call, and fires while it runs merge into one more call
// right after it.

#include <cassert>

#include "common/Mutex.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/impl/DispatchClock.h"
#include "platform/dispatch/impl/Scheduler.h"

namespace {
// How far off the next deadline must be for a strict timer's handler to run
// on the waiter thread.
constexpr std::uint64_t kInlineGuardNanos = 2'000'000;
}  // namespace

struct dispatch_source_s : std::enable_shared_from_this<dispatch_source_s> {
  dispatch_source_s(dispatch_queue_t queue, unsigned long flags) : queue(std::move(queue)), flags(flags) {}

  const dispatch_queue_t queue;
  const unsigned long flags;

  velmo::Mutex lock;
  dispatch_block_t eventHandler GUARDED_BY(lock);
  dispatch_block_t cancelHandler GUARDED_BY(lock);
  std::uint64_t start GUARDED_BY(lock) = DISPATCH_TIME_FOREVER;
  std::uint64_t interval GUARDED_BY(lock) = DISPATCH_TIME_FOREVER;
  bool activated GUARDED_BY(lock) = false;
  int suspendCount GUARDED_BY(lock) = 1;  // an inactive source counts as suspended once
  bool cancelled GUARDED_BY(lock) = false;
  // From the handler's queueing until its call has returned: a fire in
  // between only adds to pendingFires.
  bool handlerBusy GUARDED_BY(lock) = false;
  unsigned long pendingFires GUARDED_BY(lock) = 0;
  unsigned long currentData GUARDED_BY(lock) = 0;
  dispatch::Scheduler::Id armed GUARDED_BY(lock) = 0;
  std::uint64_t nextDeadline GUARDED_BY(lock) = 0;

  void arm(std::uint64_t deadline) REQUIRES(lock) {
    disarm();
    if (deadline == DISPATCH_TIME_FOREVER || cancelled) return;
    nextDeadline = deadline;
    armed = dispatch::Scheduler::shared().schedule(deadline,
                                                   [self = shared_from_this(), deadline] { self->fired(deadline); });
  }
  void disarm() REQUIRES(lock) {
    if (armed) dispatch::Scheduler::shared().cancel(armed);
    armed = 0;
  }

  void fired(std::uint64_t deadline) {
    {
      velmo::MutexLock guard(lock);
      if (!fireLocked(deadline)) return;
    }
    // A strict timer's handler runs on the waiter thread itself when its queue
    // is idle and no other deadline is near: one thread wakes for the tick
    // instead of two. Only a short handler can be meant by a strict timer;
    // other deadlines wait for it.
    if ((flags & DISPATCH_TIMER_STRICT) && dispatch::Scheduler::onWaiterThread() &&
        dispatch::Scheduler::shared().nothingDueBefore(dispatch::clockNow() + kInlineGuardNanos) &&
        dispatch::runIfIdle(queue, [this] { runHandler(); })) {
      return;
    }
    postHandler();
  }

  // True when the handler must be queued (see claimHandler).
  bool fireLocked(std::uint64_t deadline) REQUIRES(lock) {
    if (cancelled || deadline != nextDeadline) return false;
    armed = 0;
    ++pendingFires;
    if (interval != DISPATCH_TIME_FOREVER && interval > 0) {
      // Skip deadlines that already passed instead of firing in a burst.
      const std::uint64_t now = dispatch::clockNow();
      std::uint64_t next = deadline + interval;
      if (next <= now) next += ((now - next) / interval + 1) * interval;
      // The deadlines a test clock's step passes on its way are fires of
      // this one hand-over: merged into it and counted.
      const std::uint64_t due = dispatch::Scheduler::shared().dueUntil();
      if (next <= due) {
        const std::uint64_t passed = (due - next) / interval + 1;
        pendingFires += passed;
        next += passed * interval;
      }
      arm(next);
    }
    return claimHandler();
  }

  // Marks the handler queued when it should run and is not queued or running
  // yet; the caller then queues it with postHandler() once it has let go of
  // the lock, so that the worker taking it does not block on the lock at once.
  bool claimHandler() REQUIRES(lock) {
    if (handlerBusy || suspendCount > 0 || cancelled || pendingFires == 0 || !eventHandler) return false;
    handlerBusy = true;
    return true;
  }
  void postHandler() {
    dispatch_async(queue, [self = shared_from_this()] { self->runHandler(); });
  }

  void runHandler() {
    dispatch_block_t handler;
    {
      velmo::MutexLock guard(lock);
      if (cancelled || suspendCount > 0 || pendingFires == 0 || !eventHandler) {
        // A resume or a fire queues it again.
        handlerBusy = false;
        return;
      }
      currentData = pendingFires;
      pendingFires = 0;
      handler = eventHandler;
    }
    handler();
    // The handler's captures go before the next call is queued.
    handler = nullptr;
    {
      velmo::MutexLock guard(lock);
      handlerBusy = false;
      if (!claimHandler()) return;
    }
    postHandler();
  }
};

dispatch_source_t dispatch_source_create(dispatch_source_type_t, std::uintptr_t, unsigned long mask,
                                         const dispatch_queue_t& queue) {
  return std::make_shared<dispatch_source_s>(queue ? queue : dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), mask);
}

void dispatch_source_set_timer(const dispatch_source_t& source, dispatch_time_t start, std::uint64_t intervalNanos,
                               std::uint64_t) {
  velmo::MutexLock guard(source->lock);
  source->start = start == DISPATCH_TIME_NOW ? dispatch::clockNow() : start;
  source->interval = intervalNanos;
  source->pendingFires = 0;
  if (source->activated) source->arm(source->start);
}

void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler) {
  velmo::MutexLock guard(source->lock);
  source->eventHandler = std::move(handler);
}

void dispatch_source_set_cancel_handler(const dispatch_source_t& source, dispatch_block_t handler) {
  velmo::MutexLock guard(source->lock);
  source->cancelHandler = std::move(handler);
}

void dispatch_source_cancel(const dispatch_source_t& source) {
  dispatch_block_t cancelHandler;
  {
    velmo::MutexLock guard(source->lock);
    if (source->cancelled) return;
    source->cancelled = true;
    source->disarm();
    source->pendingFires = 0;
    cancelHandler = std::move(source->cancelHandler);
    // The handlers may hold the source's owner; let go of them now.
    source->eventHandler = nullptr;
  }
  if (cancelHandler) dispatch_async(source->queue, std::move(cancelHandler));
}

long dispatch_source_testcancel(const dispatch_source_t& source) {
  velmo::MutexLock guard(source->lock);
  return source->cancelled ? 1 : 0;
}

unsigned long dispatch_source_get_data(const dispatch_source_t& source) {
  velmo::MutexLock guard(source->lock);
  return source->currentData;
}

void dispatch_resume(const dispatch_source_t& source) {
  {
    velmo::MutexLock guard(source->lock);
    assert(source->suspendCount > 0 && "over-resumed dispatch source");
    if (source->suspendCount == 0) return;
    if (--source->suspendCount > 0) return;
    if (!source->activated) {
      source->activated = true;
      source->arm(source->start);
    }
    if (!source->claimHandler()) return;
  }
  source->postHandler();
}

void dispatch_activate(const dispatch_source_t& source) {
  velmo::MutexLock guard(source->lock);
  if (source->activated) return;
  source->activated = true;
  --source->suspendCount;
  source->arm(source->start);
}

void dispatch_suspend(const dispatch_source_t& source) {
  velmo::MutexLock guard(source->lock);
  ++source->suspendCount;
}
