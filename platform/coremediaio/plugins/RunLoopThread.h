#pragma once
// A thread that runs its own run loop for its whole life, so that work
// scheduled on "the current run loop" from calls made there (a plug-in's
// retry five seconds later) fires.

#include <functional>
#include <thread>

#include "platform/corefoundation/CFRunLoop.h"

class RunLoopThread {
 public:
  RunLoopThread();
  // Stops the run loop and joins the thread.
  ~RunLoopThread();
  RunLoopThread(const RunLoopThread&) = delete;
  RunLoopThread& operator=(const RunLoopThread&) = delete;

  // Runs `work` on the thread and returns once it has run. Called on the
  // thread itself, it runs at once.
  void perform(const std::function<void()>& work);

 private:
  std::thread thread_;
  CFRunLoopRef runLoop_ = nullptr;  // set before the constructor returns, then only read
};
