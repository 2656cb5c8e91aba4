#pragma once
// The camera plug-ins a camera-using program loads into itself, from the
// plug-ins folder.

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/coremediaio/plugins/PlugInLoader.h"

namespace velmo::camera {

// Loads every plug-in bundle of `folder`; a folder that does not exist has none.
inline void loadPlugInFolder(cmio::PlugInLoader& loader, const std::string& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) loader.loadFolder(folder);
}

}  // namespace velmo::camera
