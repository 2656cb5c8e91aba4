/*
 * Chooses between two delayed actions by the running system's version. Both are posted to the main
 * queue, so the launch callback returns at once and the run loop keeps serving during the wait.
 */
#include "host/AppDelegate.h"

#include <string>

#include "host/Helper/DriverInstaller.h"
#include "host/ProcessExit.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSProcessInfo.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"

namespace {
// Both branches wait this long after launching before they act.
constexpr std::int64_t kDelayNanos = 5 * NSEC_PER_SEC;
}  // namespace

void AppDelegate::applicationDidFinishLaunching(const NSNotification& notification) {
  (void)notification;
  const NSOperatingSystemVersion version = NSProcessInfo::processInfo().operatingSystemVersion();
  // The minor number counts only within major 14: 14.0 gives false, 14.1 and 15.0 give true, and
  // 13.6 gives false although its minor is above 1.
  const bool served = version.majorVersion > 14 || (version.majorVersion == 14 && version.minorVersion >= 1);
  if (served) {
    os_log(OS_LOG_DEFAULT, "Here mac os version is gretor than 14.1");
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kDelayNanos), dispatch_get_main_queue(),
                   [] { DriverInstaller::shared().installDriver(); });
    // Without this return the exit below would be scheduled as well, next to the installation.
    return;
  }
  os::print("OS version major: " + std::to_string(version.majorVersion));
  os::print("OS version minor: " + std::to_string(version.minorVersion));
  os::print("OS version patch: " + std::to_string(version.patchVersion));
  os_log(OS_LOG_DEFAULT, "Here mac os version is less than 14.1");
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kDelayNanos), dispatch_get_main_queue(),
                 [] { host::exitProcess(0); });
}

void AppDelegate::applicationWillTerminate(const NSNotification& notification) {
  // Nothing to save or undo.
  (void)notification;
}
