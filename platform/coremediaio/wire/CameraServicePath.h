#pragma once
// Where a provider's camera service listens: "<bundle identifier>.camera" in
// the user's runtime folder. The folder is $VELMO_PLATFORM_RUNTIME_DIR when
// set, else $XDG_RUNTIME_DIR, else /tmp/velmo-runtime-<uid>.

#include <string>
#include <string_view>

namespace cmio {

// The extension's bundle identifier until bundles are read from the process.
inline constexpr const char* kDefaultCameraExtensionBundleIdentifier = "com.Tavick.RoomDevice";

// The runtime folder's path, without touching the file system.
std::string runtimeDirectoryPath();

// Makes sure the runtime folder exists: created with mode 0700 when missing;
// one that exists must be a real folder of this user that nobody else may
// enter (the camera service's and the system-extension service's sockets
// are made there).
bool ensureRuntimeDirectory(const std::string& path, std::string* error);

// The socket path for a bundle identifier; false (with the reason) when the
// identifier is not a plain name or the path is too long for a socket.
bool cameraServiceSocketPath(std::string_view bundleIdentifier, std::string* path, std::string* error);

}  // namespace cmio
