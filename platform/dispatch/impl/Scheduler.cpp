#include "platform/dispatch/impl/Scheduler.h"

#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/Mutex.h"
#include "platform/dispatch/impl/DispatchClock.h"

namespace dispatch {
namespace {

std::uint64_t monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Entries ordered by deadline, then by scheduling order, so equal deadlines
// run first-come first-served.
using Key = std::pair<std::uint64_t, Scheduler::Id>;

struct State {
  velmo::Mutex lock;
  velmo::ConditionVariable changed;
  std::map<Key, std::function<void()>> entries GUARDED_BY(lock);
  std::map<Scheduler::Id, std::uint64_t> deadlines GUARDED_BY(lock);  // id -> deadline
  Scheduler::Id nextId GUARDED_BY(lock) = 1;
  bool manual GUARDED_BY(lock) = false;  // a test has stopped the clock
  std::uint64_t manualNow GUARDED_BY(lock) = 0;
  // Copies of manual and manualNow that clockNow() reads without the lock.
  std::atomic<bool> manualFlag{false};
  std::atomic<std::uint64_t> manualNowAtomic{0};
};

State& state() {
  static State* instance = new State();  // lives until exit; the waiter thread uses it
  return *instance;
}

thread_local bool isWaiter = false;

void waiterLoop() {
  isWaiter = true;
  // Deadlines of 60 Hz ticks matter to a fraction of a millisecond: with the
  // least timer slack the kernel wakes this thread at the deadline itself,
  // so the wait needs no early wake-up and no spinning.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  State& s = state();
  velmo::MutexLock guard(s.lock);
  for (;;) {
    if (s.manual || s.entries.empty()) {
      s.changed.wait(s.lock);
      continue;
    }
    auto first = s.entries.begin();
    const std::uint64_t deadline = first->first.first;
    if (deadline > monotonicNow()) {
      // An absolute wait on the monotonic clock; an earlier entry or a
      // TestClock wakes it sooner.
      s.changed.waitUntil(s.lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
      continue;
    }
    auto handOver = std::move(first->second);
    s.deadlines.erase(first->first.second);
    s.entries.erase(first);
    velmo::MutexUnlock unlocked(s.lock);
    handOver();
  }
}

// The time a stopped clock is stepping to while this thread hands work over, or 0.
thread_local std::uint64_t steppingTo = 0;

void ensureWaiter() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(waiterLoop).detach(); });
}

}  // namespace

Scheduler& Scheduler::shared() {
  static Scheduler instance;
  return instance;
}

Scheduler::Id Scheduler::schedule(std::uint64_t deadline, std::function<void()> handOver) {
  ensureWaiter();
  State& s = state();
  Id id = 0;
  bool earliest = false;
  {
    velmo::MutexLock guard(s.lock);
    id = s.nextId++;
    const auto entry = s.entries.emplace(Key{deadline, id}, std::move(handOver)).first;
    s.deadlines.emplace(id, deadline);
    earliest = entry == s.entries.begin();
  }
  // The waiter waits for the earliest deadline: only a new earliest one
  // changes its wait (a periodic timer re-arming from the waiter itself, or
  // a later deadline, needs no wake-up). Woken outside the lock so that it
  // does not block on it at once.
  if (earliest) s.changed.notifyAll();
  return id;
}

bool Scheduler::cancel(Id id) {
  State& s = state();
  velmo::MutexLock guard(s.lock);
  auto found = s.deadlines.find(id);
  if (found == s.deadlines.end()) return false;
  s.entries.erase(Key{found->second, id});
  s.deadlines.erase(found);
  return true;
}

bool Scheduler::onWaiterThread() { return isWaiter; }

bool Scheduler::nothingDueBefore(std::uint64_t time) const {
  State& s = state();
  velmo::MutexLock guard(s.lock);
  return s.entries.empty() || s.entries.begin()->first.first >= time;
}

std::uint64_t Scheduler::dueUntil() const { return steppingTo ? steppingTo : clockNow(); }

std::uint64_t clockNow() {
  State& s = state();
  if (s.manualFlag.load(std::memory_order_acquire)) return s.manualNowAtomic.load(std::memory_order_acquire);
  return monotonicNow();
}

void Scheduler::stopClock() {
  State& s = state();
  velmo::MutexLock guard(s.lock);
  assert(!s.manual && "one TestClock at a time");
  s.manual = true;
  s.manualNow = monotonicNow();
  s.manualNowAtomic.store(s.manualNow, std::memory_order_release);
  s.manualFlag.store(true, std::memory_order_release);
  s.changed.notifyAll();
}

void Scheduler::restartClock() {
  State& s = state();
  velmo::MutexLock guard(s.lock);
  s.manual = false;
  s.manualFlag.store(false, std::memory_order_release);
  // Stopped time may have run ahead of the host clock; what is due by then
  // becomes due as soon as the host clock gets there.
  s.changed.notifyAll();
}

bool Scheduler::stepStoppedClock(std::uint64_t until) {
  State& s = state();
  velmo::MutexLock guard(s.lock);
  auto first = s.entries.begin();
  if (first == s.entries.end() || first->first.first > until) {
    s.manualNow = until;
    s.manualNowAtomic.store(until, std::memory_order_release);
    return false;
  }
  if (first->first.first > s.manualNow) {
    s.manualNow = first->first.first;
    s.manualNowAtomic.store(s.manualNow, std::memory_order_release);
  }
  auto handOver = std::move(first->second);
  s.deadlines.erase(first->first.second);
  s.entries.erase(first);
  velmo::MutexUnlock unlocked(s.lock);
  const std::uint64_t outer = steppingTo;
  steppingTo = until;
  handOver();  // may schedule more work, which the next step picks up
  steppingTo = outer;
  return true;
}

std::size_t Scheduler::pendingCount() const {
  State& s = state();
  velmo::MutexLock guard(s.lock);
  return s.entries.size();
}

}  // namespace dispatch
