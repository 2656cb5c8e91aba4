#include "platform/coremediaio/wire/CameraServicePath.h"

#include <sys/un.h>

#include "platform/os/RuntimeFolder.h"

namespace cmio {

bool cameraServiceSocketPath(std::string_view bundleIdentifier, std::string* path, std::string* error) {
  if (bundleIdentifier.empty() || bundleIdentifier == "." || bundleIdentifier == ".." ||
      bundleIdentifier.find('/') != std::string_view::npos || bundleIdentifier.find('\0') != std::string_view::npos) {
    *error = "bundle identifier \"" + std::string(bundleIdentifier) + "\" cannot name a socket";
    return false;
  }
  std::string result = os::runtimeDirectoryPath() + "/" + std::string(bundleIdentifier) + ".camera";
  if (result.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "socket path " + result + " is longer than a Unix socket allows";
    return false;
  }
  *path = std::move(result);
  return true;
}

}  // namespace cmio
