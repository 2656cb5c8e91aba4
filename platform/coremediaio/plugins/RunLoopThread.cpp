/*
 * Starts a thread that hands its run loop back through a promise, then gives that loop blocks to
 * run; the constructor waits for the loop, perform for its block and the destructor for the
 * thread's end.
 */
#include "platform/coremediaio/plugins/RunLoopThread.h"

#include <future>

RunLoopThread::RunLoopThread() {
  std::promise<CFRunLoopRef> started;
  auto runLoop = started.get_future();
  thread_ = std::thread([&started] {
    started.set_value(CFRunLoopGetCurrent());
    CFRunLoopRun();
  });
  runLoop_ = runLoop.get();
}

RunLoopThread::~RunLoopThread() {
  // Stopped from inside, so the stop cannot come before the loop runs.
  CFRunLoopPerformBlock(runLoop_, kCFRunLoopDefaultMode, [] { CFRunLoopStop(CFRunLoopGetCurrent()); });
  CFRunLoopWakeUp(runLoop_);
  thread_.join();
}

void RunLoopThread::perform(const std::function<void()>& work) {
  // Queuing and waiting here would block the one thread that can run the block.
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  std::promise<void> done;
  CFRunLoopPerformBlock(runLoop_, kCFRunLoopDefaultMode, [&] {
    work();
    done.set_value();
  });
  // Queuing a block does not wake a sleeping loop by itself.
  CFRunLoopWakeUp(runLoop_);
  done.get_future().wait();
}
