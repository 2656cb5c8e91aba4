#include "platform/foundation/NSBundle.h"

#include <pugixml.hpp>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

NSBundle::NSBundle(std::string path) : bundlePath_(std::move(path)) {
  pugi::xml_document plist;
  if (!plist.load_file((fs::path(bundlePath_) / "Contents" / "Info.plist").c_str())) return;
  const pugi::xml_node dict = plist.child("plist").child("dict");
  for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
    const pugi::xml_node value = key.next_sibling();
    if (std::string(value.name()) == "string") info_[key.text().get()] = value.text().get();
  }
}

std::optional<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) return std::nullopt;
  return NSBundle(path);
}

const NSBundle& NSBundle::mainBundle() {
  static const NSBundle bundle = [] {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // .../Name.kind/Contents/MacOS/executable
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    if (!error && macos.filename() == "MacOS" && contents.filename() == "Contents") {
      return NSBundle(contents.parent_path().string());
    }
    return NSBundle(error ? std::string(".") : macos.string());
  }();
  return bundle;
}

std::optional<std::string> NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
  const auto found = info_.find(key);
  if (found == info_.end()) return std::nullopt;
  return found->second;
}
