// makeDevicesVisible(): the host's one camera-system call.

#include "host/Helper/DriverInstaller.h"
#include "platform/coremediaio/CMIOHardwareSystem.h"
#include "platform/os/log.h"

void DriverInstaller::makeDevicesVisible() {
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s: makeDevicesVisible start", className().c_str());
  const CMIOObjectPropertyAddress address{kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                          kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  const UInt32 allow = 1;
  // A refused write changes nothing the installer does next.
  (void)CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &address, 0, nullptr, sizeof allow, &allow);
  os_log(OS_LOG_DEFAULT, "VelmoQuill %s: makeDevicesVisible end", className().c_str());
}
