#pragma once
// The work a step of the test clock waits for (platform/dispatch/test/TestClock.h):
// the blocks its hand-overs post to queues and run loops, and the blocks those
// post in turn without delay. Queues and run loops pass every block they take
// through track(); outside a step nothing is tracked and a block passes as it is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/Mutex.h"

namespace dispatch {

class StepWork : public std::enable_shared_from_this<StepWork> {
 public:
  // A block taken while a block of some step's work (or a hand-over of the
  // step) runs on this thread joins that work. Cheap when there is none.
  static std::function<void()> track(std::function<void()> block);

  // Makes `work` the one this thread's posts join, for the scope.
  class Scope {
   public:
    explicit Scope(StepWork* work);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StepWork* saved_;
  };

  // Blocks that joined and have not run (or been dropped unrun) yet.
  std::size_t outstanding() const;
  // Counts each join and each end, so that a waiter can tell whether
  // anything happened since it last looked.
  std::uint64_t changes() const;
  // Waits until changes() differs from `seen` or `deadline` passes.
  void waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  class Ticket;
  void joined();
  void ended();

  mutable velmo::Mutex lock_;
  mutable velmo::ConditionVariable changed_;
  std::size_t outstanding_ GUARDED_BY(lock_) = 0;
  std::uint64_t changes_ GUARDED_BY(lock_) = 0;
};

}  // namespace dispatch
