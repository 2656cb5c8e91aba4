#pragma once
// The user's runtime folder, where the platform's services make their
// sockets (the camera service, the system-extension service). A Linux place
// beside the platform, not a call of its own. The folder is
// $VELMO_PLATFORM_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR, else
// /tmp/velmo-runtime-<uid>.

#include <string>

namespace os {

// The runtime folder's path, without touching the file system.
std::string runtimeDirectoryPath();

// Makes sure the runtime folder exists: created with mode 0700 when missing;
// one that exists must pass checkRuntimeDirectory (the services' sockets are
// made there).
bool ensureRuntimeDirectory(const std::string& path, std::string* error);

// Whether the runtime folder may be trusted: it exists, is a real folder (not
// a link), belongs to this user and lets nobody else in (mode 0700). The
// services check it when they make their sockets there, and every client
// before it connects to one: anyone may make the shared /tmp fallback first
// and put a socket of their own in it. False with the reason otherwise.
bool checkRuntimeDirectory(const std::string& path, std::string* error);

}  // namespace os
