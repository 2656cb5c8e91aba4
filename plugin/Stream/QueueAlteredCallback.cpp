/*
 * Records each callback call from begin() until it ends, so that other threads can wait for it.
 * begin() copies the callback and context into a movable Call under the lock, the callback runs
 * without the lock, and ending the call erases its record and wakes the waiters. Each wait closes
 * the current generation and covers the calls of that one and older ones.
 */
#include "plugin/Stream/QueueAlteredCallback.h"

#include <algorithm>
#include <utility>

QueueAlteredCallback::Call::Call(Call&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      serial_(other.serial_),
      proc_(other.proc_),
      refCon_(other.refCon_),
      token_(other.token_) {}

QueueAlteredCallback::Call& QueueAlteredCallback::Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    end();
    owner_ = std::exchange(other.owner_, nullptr);
    serial_ = other.serial_;
    proc_ = other.proc_;
    refCon_ = other.refCon_;
    token_ = other.token_;
  }
  return *this;
}

QueueAlteredCallback::Call::~Call() { end(); }

void QueueAlteredCallback::Call::run(CMIOObjectID stream) {
  if (!owner_) return;
  proc_(stream, token_, refCon_);
  end();
}

void QueueAlteredCallback::Call::end() {
  // Clearing the owner first makes a call end once: after run() the destructor finds no owner.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->end(serial_);
}

QueueAlteredCallback::Call QueueAlteredCallback::begin(void* token) {
  Call call;
  velmo::MutexLock guard(lock_);
  if (!alteredProc) return call;
  call.owner_ = this;
  call.serial_ = nextSerial_++;
  call.proc_ = alteredProc;
  call.refCon_ = alteredRefCon;
  call.token_ = token;
  // The thread recorded is the one that begins the call, so the same thread must run it for a
  // callback's own waits to skip it.
  inFlight_.push_back({call.serial_, generation_, std::this_thread::get_id(), false});
  return call;
}

void QueueAlteredCallback::end(std::uint64_t serial) {
  {
    velmo::MutexLock guard(lock_);
    std::erase_if(inFlight_, [serial](const InFlight& call) { return call.serial == serial; });
  }
  changed_.notify_all();
}

void QueueAlteredCallback::replace(CMIODeviceStreamQueueAlteredProc proc, void* refCon) {
  velmo::MutexLock guard(lock_);
  alteredProc = proc;
  alteredRefCon = refCon;
  // Waits for the old value while new calls get the next: closing generation 3 waits for 3 and
  // below, and calls begun meanwhile carry 4 and cannot prolong the wait.
  waitForGenerationLocked(generation_++);
}

void QueueAlteredCallback::waitForCallsInFlight() {
  velmo::MutexLock guard(lock_);
  waitForGenerationLocked(generation_++);
}

QueueAlteredCallback::InFlight* QueueAlteredCallback::ownCallLocked() {
  const auto self = std::this_thread::get_id();
  auto found = std::find_if(inFlight_.begin(), inFlight_.end(), [self](const InFlight& c) { return c.thread == self; });
  return found == inFlight_.end() ? nullptr : &*found;
}

void QueueAlteredCallback::waitForGenerationLocked(std::uint64_t generation) {
  const auto self = std::this_thread::get_id();
  const auto mustWaitFor = [&](const InFlight& call) {
    return call.generation <= generation && call.thread != self && !call.waiting;
  };
  if (std::none_of(inFlight_.begin(), inFlight_.end(), mustWaitFor)) return;
  // Our own call (when a callback waits here) is marked, and found anew
  // after each wake-up: the vector may have moved.
  if (InFlight* own = ownCallLocked()) own->waiting = true;
  // Another waiting callback may be held up only by this call, now marked, so it must look again.
  changed_.notify_all();
  while (std::any_of(inFlight_.begin(), inFlight_.end(), mustWaitFor)) changed_.wait(lock_);
  if (InFlight* own = ownCallLocked()) own->waiting = false;
}
