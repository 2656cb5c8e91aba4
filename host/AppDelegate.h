#pragma once
// The host application's delegate: five seconds after launch it either
// starts the extension installer, on a system the camera extension serves
// (14.1 or later), or ends the application.

#include "platform/appkit/NSApplicationDelegate.h"

class AppDelegate : public NSApplicationDelegate {
 public:
  void applicationDidFinishLaunching(const NSNotification& notification) override;
  void applicationWillTerminate(const NSNotification& notification) override;
  bool applicationSupportsSecureRestorableState() override { return true; }
};
