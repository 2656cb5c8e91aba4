#include "platform/dispatch/impl/StepWork.h"

#include <atomic>
#include <utility>

namespace dispatch {
namespace {

// The step's work that posts from this thread join; a plain pointer so that
// the check on every post outside a step is one thread-local load.
thread_local StepWork* tlsCurrent = nullptr;

}  // namespace

// One tracked block's share of the work: it ends when the block has run, or
// when the block is dropped without running (a run loop that never runs
// again, say), so a step never waits for a block that cannot come.
class StepWork::Ticket {
 public:
  explicit Ticket(std::shared_ptr<StepWork> work) : work_(std::move(work)) { work_->joined(); }
  ~Ticket() { end(); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  StepWork* work() const { return work_.get(); }
  void end() {
    if (!ended_.exchange(true)) work_->ended();
  }

 private:
  const std::shared_ptr<StepWork> work_;
  std::atomic<bool> ended_{false};
};

std::function<void()> StepWork::track(std::function<void()> block) {
  StepWork* work = tlsCurrent;
  if (work == nullptr) return block;
  auto ticket = std::make_shared<Ticket>(work->shared_from_this());
  return [ticket = std::move(ticket), block = std::move(block)] {
    {
      Scope scope(ticket->work());
      block();
    }
    ticket->end();
  };
}

StepWork::Scope::Scope(StepWork* work) : saved_(std::exchange(tlsCurrent, work)) {}

StepWork::Scope::~Scope() { tlsCurrent = saved_; }

std::size_t StepWork::outstanding() const {
  velmo::MutexLock guard(lock_);
  return outstanding_;
}

std::uint64_t StepWork::changes() const {
  velmo::MutexLock guard(lock_);
  return changes_;
}

void StepWork::waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  velmo::MutexLock guard(lock_);
  changed_.waitUntil(lock_, deadline, [&]() REQUIRES(lock_) { return changes_ != seen; });
}

void StepWork::joined() {
  {
    velmo::MutexLock guard(lock_);
    ++outstanding_;
    ++changes_;
  }
  changed_.notifyAll();
}

void StepWork::ended() {
  {
    velmo::MutexLock guard(lock_);
    --outstanding_;
    ++changes_;
  }
  changed_.notifyAll();
}

}  // namespace dispatch
