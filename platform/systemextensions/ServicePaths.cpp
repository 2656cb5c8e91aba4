#include "platform/systemextensions/ServicePaths.h"

#include "platform/coremediaio/wire/CameraServicePath.h"
#include "platform/os/PlatformSettings.h"

namespace systemextensions {

std::string serviceSocketPath() { return cmio::runtimeDirectoryPath() + "/systemextensions.socket"; }

std::string stateDirectory() {
  if (auto own = os::platformSetting("SYSTEM_EXTENSIONS_DIR")) return *own;
  return os::userPlatformDirectory() + "/SystemExtensions";
}

std::string serviceProgramPath() {
  if (auto own = os::platformSetting("SYSTEM_EXTENSION_SERVICE")) return *own;
  return VELMO_SYSTEM_EXTENSION_SERVICE_PATH;
}

}  // namespace systemextensions
