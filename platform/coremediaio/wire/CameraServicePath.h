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
// one that exists must pass checkRuntimeDirectory (the camera service's and
// the system-extension service's sockets are made there).
bool ensureRuntimeDirectory(const std::string& path, std::string* error);

// Whether the runtime folder may be trusted: it exists, is a real folder (not
// a link), belongs to this user and lets nobody else in (mode 0700). The
// services check it when they make their sockets there, and every client
// before it connects to one: anyone may make the shared /tmp fallback first
// and put a socket of their own in it. False with the reason otherwise.
bool checkRuntimeDirectory(const std::string& path, std::string* error);

// The socket path for a bundle identifier; false (with the reason) when the
// identifier is not a plain name or the path is too long for a socket.
bool cameraServiceSocketPath(std::string_view bundleIdentifier, std::string* path, std::string* error);

}  // namespace cmio
