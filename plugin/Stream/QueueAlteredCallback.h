#pragma once
// The client's queue-altered callback and its context, and the calls of it
// in flight. Once replace() returns, the callback it replaced is never called
// again, so the client may free the old context right away. A callback may
// call back into the plug-in from its own thread (replace itself, stop the
// stream) without waiting on itself.

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/Mutex.h"
#include "platform/coremediaio/CMIOHardwarePlugIn.h"

class QueueAlteredCallback {
 public:
  // One call of the callback that was set when it began; it counts as in
  // flight from begin() until run() has returned (or it is dropped).
  class Call {
   public:
    Call() = default;
    Call(Call&& other) noexcept;
    Call& operator=(Call&& other) noexcept;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

    // Calls the callback with (stream, token, context), then ends the call.
    void run(CMIOObjectID stream);

   private:
    friend class QueueAlteredCallback;
    void end();

    QueueAlteredCallback* owner_ = nullptr;
    std::uint64_t serial_ = 0;
    CMIODeviceStreamQueueAlteredProc proc_ = nullptr;
    void* refCon_ = nullptr;
    void* token_ = nullptr;
  };

  // A call of the current callback for `token`; empty while none is set.
  Call begin(void* token) EXCLUDES(lock_);
  // Sets the callback and context, then waits until the calls of earlier
  // ones on other threads have ended.
  void replace(CMIODeviceStreamQueueAlteredProc proc, void* refCon) EXCLUDES(lock_);
  // Waits until the calls begun so far on other threads have ended.
  void waitForCallsInFlight() EXCLUDES(lock_);

 private:
  struct InFlight {
    std::uint64_t serial;
    std::uint64_t generation;  // of the callback it calls
    std::thread::id thread;
    bool waiting;  // its callback waits in replace() or waitForCallsInFlight()
  };
  void end(std::uint64_t serial) EXCLUDES(lock_);
  // Waits for the calls of generations up to `generation` on other threads.
  // Calls that themselves wait in here are not waited for: two callbacks
  // that each replaced the other's would otherwise wait for ever.
  void waitForGenerationLocked(std::uint64_t generation) REQUIRES(lock_);
  InFlight* ownCallLocked() REQUIRES(lock_);

  velmo::Mutex lock_;  // the host's threads (replace) and the frame ticks (calls)
  std::condition_variable_any changed_;
  CMIODeviceStreamQueueAlteredProc alteredProc GUARDED_BY(lock_) = nullptr;
  void* alteredRefCon GUARDED_BY(lock_) = nullptr;
  std::uint64_t generation_ GUARDED_BY(lock_) = 0;
  std::uint64_t nextSerial_ GUARDED_BY(lock_) = 1;
  std::vector<InFlight> inFlight_ GUARDED_BY(lock_);
};
