#pragma once
// The application object: it posts the launch notification to its delegate on
// the main thread, runs the main run loop (which serves the main dispatch
// queue) and ends the process when the application is quit. Quitting is
// terminate(), or SIGINT / SIGTERM once NSApplicationMain runs, as a user's
// quit command or a log-out would on the home platform.

#include <functional>
#include <memory>

#include "common/Mutex.h"
#include "platform/appkit/NSApplicationDelegate.h"

class NSApplication {
 public:
  static NSApplication& sharedApplication();

  // The application keeps its delegate for the life of the process.
  void setDelegate(std::shared_ptr<NSApplicationDelegate> delegate);
  std::shared_ptr<NSApplicationDelegate> delegate() const;

  // Schedules the launch notification on the main thread's run loop.
  void finishLaunching();
  // Runs the main run loop; returns only when the process does not end on
  // termination (tests).
  void run();
  // terminate: from any thread. On the main thread the delegate hears
  // applicationWillTerminate:, then the process ends with status 0.
  void terminate();

  // SIGINT and SIGTERM quit the application through terminate(). Installed
  // once by NSApplicationMain; a second call does nothing. The calling
  // thread blocks them, and so does every thread it starts afterwards.
  void installTerminationSignals();

  // Tests only: what ends the process (normally std::exit). While set, the
  // main run loop stops instead, so run() returns.
  static void setExitHandlerForTesting(std::function<void(int)> handler);

 private:
  NSApplication() = default;
  void terminateOnMainThread();

  mutable velmo::Mutex lock_;
  std::shared_ptr<NSApplicationDelegate> delegate_ GUARDED_BY(lock_);
};

// The program entry of an application: the shared application finishes
// launching and runs until it is quit. Returns the process's exit status
// (only when the process was not ended by termination).
int NSApplicationMain(int argc, const char* argv[]);
