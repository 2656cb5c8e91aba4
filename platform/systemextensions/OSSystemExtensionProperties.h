#pragma once
// What the system knows of one extension, as a request's delegate sees it.

#include <string>

struct OSSystemExtensionProperties {
  std::string URL;  // the bundle's path
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string bundleShortVersion;
  bool isEnabled = false;
  bool isAwaitingUserApproval = false;
  bool isUninstalling = false;
};
