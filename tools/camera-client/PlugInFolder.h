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

// The process's plug-ins folders, the per-user one before the system-wide
// one, as a readable list for messages.
inline std::string plugInFoldersText() {
  std::string text;
  for (const auto& folder : cmio::PlugInLoader::plugInsFolders()) text += (text.empty() ? "" : " or ") + folder;
  return text;
}

}  // namespace velmo::camera
