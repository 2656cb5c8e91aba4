#include "platform/systemextensions/ServicePaths.h"

#include <unistd.h>

#include <filesystem>

#include "platform/os/PlatformSettings.h"
#include "platform/os/RuntimeFolder.h"

namespace systemextensions {

std::string serviceSocketPath() { return os::runtimeDirectoryPath() + "/systemextensions.socket"; }

std::string stateDirectory() {
  if (auto own = os::platformSetting("SYSTEM_EXTENSIONS_DIR")) return *own;
  return os::userPlatformDirectory() + "/SystemExtensions";
}

std::string serviceProgramPath() {
  if (auto own = os::platformSetting("SYSTEM_EXTENSION_SERVICE")) return *own;
  // Relative to the frameworks, so an unpacked package starts its own
  // service: where the package puts it, else where the build made it.
  const std::filesystem::path frameworks = os::frameworksDirectory();
  std::string first;
  for (const char* relative : {VELMO_SYSTEM_EXTENSION_SERVICE_INSTALLED, VELMO_SYSTEM_EXTENSION_SERVICE_BUILT}) {
    const std::string candidate = (frameworks / relative).lexically_normal().string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (first.empty()) first = candidate;
  }
  return first;
}

}  // namespace systemextensions
