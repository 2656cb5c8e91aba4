#pragma once
// What an application's delegate may answer. Every call arrives on the main
// thread.

#include "platform/appkit/NSNotification.h"

class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;

  // applicationDidFinishLaunching:, once, when the main run loop starts.
  virtual void applicationDidFinishLaunching(const NSNotification& notification) { (void)notification; }
  // applicationWillTerminate:, when the application is quit, just before the
  // process ends.
  virtual void applicationWillTerminate(const NSNotification& notification) { (void)notification; }
  // applicationSupportsSecureRestorableState:
  virtual bool applicationSupportsSecureRestorableState() { return false; }
};
