#include "platform/appkit/NSApplication.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/dispatch/dispatch.h"

namespace {

velmo::Mutex exitLock;
std::function<void(int)> exitHandler GUARDED_BY(exitLock);

// The thread that waits for SIGINT and SIGTERM, which every thread started
// after it blocks; set once, before the handler that forwards to it is.
std::atomic<pthread_t> signalWaiter{};

// Only a thread that was running before the signals were blocked takes one
// here: it goes on to the waiting thread, for which it stays pending.
void onTerminationSignal(int signal) { ::pthread_kill(signalWaiter.load(), signal); }

void endProcess(int status) {
  std::function<void(int)> handler;
  {
    velmo::MutexLock guard(exitLock);
    handler = exitHandler;
  }
  if (!handler) std::exit(status);
  handler(status);
  CFRunLoopStop(CFRunLoopGetMain());
}

}  // namespace

NSApplication& NSApplication::sharedApplication() {
  // Never destroyed: blocks on the main queue may still reach it during exit.
  static auto* application = new NSApplication();
  return *application;
}

void NSApplication::setDelegate(std::shared_ptr<NSApplicationDelegate> delegate) {
  velmo::MutexLock guard(lock_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<NSApplicationDelegate> NSApplication::delegate() const {
  velmo::MutexLock guard(lock_);
  return delegate_;
}

void NSApplication::finishLaunching() {
  dispatch_async(dispatch_get_main_queue(), [this] {
    if (auto target = delegate()) {
      target->applicationDidFinishLaunching(NSNotification{NSApplicationDidFinishLaunchingNotification});
    }
  });
}

void NSApplication::run() { CFRunLoopRun(); }

void NSApplication::terminate() {
  if (CFRunLoopGetCurrent() == CFRunLoopGetMain()) {
    terminateOnMainThread();
  } else {
    dispatch_async(dispatch_get_main_queue(), [this] { terminateOnMainThread(); });
  }
}

void NSApplication::terminateOnMainThread() {
  if (auto target = delegate()) {
    target->applicationWillTerminate(NSNotification{NSApplicationWillTerminateNotification});
  }
  endProcess(0);
}

void NSApplication::installTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [this] {
    // Waited for by one thread, never handled asynchronously: a handler that
    // runs wherever the signal lands has to reach the main queue from there,
    // and a sanitizer's deferred delivery has been seen to lose that.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread waiter([this, signals] {
      for (;;) {
        int signal = 0;
        if (::sigwait(&signals, &signal) == 0) terminate();
      }
    });
    signalWaiter.store(waiter.native_handle());
    waiter.detach();
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  });
}

void NSApplication::setExitHandlerForTesting(std::function<void(int)> handler) {
  velmo::MutexLock guard(exitLock);
  exitHandler = std::move(handler);
}

int NSApplicationMain(int argc, const char* argv[]) {
  (void)argc;
  (void)argv;
  NSApplication& application = NSApplication::sharedApplication();
  application.installTerminationSignals();
  application.finishLaunching();
  application.run();
  return 0;
}
