#include "platform/appkit/NSApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/dispatch/dispatch.h"

namespace {

velmo::Mutex exitLock;
std::function<void(int)> exitHandler GUARDED_BY(exitLock);

// Written by the signal handler, read by the thread that turns a signal into
// terminate(); both ends live for the rest of the process.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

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
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "NSApplication: cannot watch SIGINT and SIGTERM: %s\n", std::strerror(errno));
      return;
    }
    std::thread([this] {
      char byte;
      for (;;) {
        const ssize_t n = ::read(signalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        terminate();
      }
    }).detach();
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
