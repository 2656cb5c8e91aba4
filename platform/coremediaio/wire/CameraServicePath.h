#pragma once
// Where a provider's camera service listens: "<bundle identifier>.camera" in
// the user's runtime folder (platform/os/RuntimeFolder.h).

#include <string>
#include <string_view>

#include "platform/os/RuntimeFolder.h"

namespace cmio {

// The camera service and its client name the folder as the camera framework's.
using os::checkRuntimeDirectory;
using os::ensureRuntimeDirectory;
using os::runtimeDirectoryPath;

// The socket path for a bundle identifier; false (with the reason) when the
// identifier is not a plain name or the path is too long for a socket.
bool cameraServiceSocketPath(std::string_view bundleIdentifier, std::string* path, std::string* error);

}  // namespace cmio
