#pragma once
// Where the system-extension service lives on this machine.

#include <string>

namespace systemextensions {

// "systemextensions.socket" in the user's runtime folder (the camera
// service's folder).
std::string serviceSocketPath();
// The service's per-user state (installed bundles, approvals, logs):
// VELMO_PLATFORM_SYSTEM_EXTENSIONS_DIR, else
// <per-user platform folder>/SystemExtensions.
std::string stateDirectory();
// The service program that the framework starts when no service listens:
// VELMO_PLATFORM_SYSTEM_EXTENSION_SERVICE, else velmo-sysextd found relative
// to the frameworks: the installed package's, else the build tree's.
std::string serviceProgramPath();

}  // namespace systemextensions
