/*
 * Opens a bundle folder and keeps what its Info.plist says. Both a given path and the running
 * program's own location end in the constructor, which reads the plist once; later lookups use the
 * kept copy. A plist that cannot be read still leaves a bundle, with a path but no keys.
 */
#include "platform/foundation/NSBundle.h"

#include <filesystem>
#include <system_error>

#include "platform/corefoundation/CFString.h"
#include "platform/foundation/PropertyList.h"

namespace fs = std::filesystem;

NSBundle::NSBundle(std::string path) : bundlePath_(std::move(path)) {
  const fs::path plist = fs::path(bundlePath_) / "Contents" / "Info.plist";
  infoDictionary_ = foundation::readPropertyListDictionary(plist.string(), &infoProblem_);
  if (!infoDictionary_) return;
  cf::forEach(infoDictionary_.get(), [&](CFTypeRef key, CFTypeRef value) {
    // Other values, such as booleans and nested dictionaries, are reached through infoDictionary()
    // alone.
    if (CFGetTypeID(key) == CFStringGetTypeID() && CFGetTypeID(value) == CFStringGetTypeID()) {
      info_[cf::toStdString(static_cast<CFStringRef>(key))] = cf::toStdString(static_cast<CFStringRef>(value));
    }
  });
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
    // Outside a bundle, /usr/bin/tool gives the path /usr/bin; an unreadable link gives the
    // current folder.
    return NSBundle(error ? std::string(".") : macos.string());
  }();
  return bundle;
}

std::optional<std::string> NSBundle::objectForInfoDictionaryKey(const std::string& key) const {
  const auto found = info_.find(key);
  if (found == info_.end()) return std::nullopt;
  return found->second;
}
