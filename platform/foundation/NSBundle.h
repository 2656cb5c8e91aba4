#pragma once
// Bundles: a folder "<name>.<kind>/Contents" holding Info.plist and, in
// MacOS/, the executable. The main bundle is the one the running program
// lives in; a program outside any bundle has a main bundle without an
// information dictionary.

#include <map>
#include <optional>
#include <string>

class NSBundle {
 public:
  static const NSBundle& mainBundle();
  // Nothing when `path` is not a folder.
  static std::optional<NSBundle> bundleWithPath(const std::string& path);

  const std::string& bundlePath() const { return bundlePath_; }
  std::optional<std::string> bundleIdentifier() const { return objectForInfoDictionaryKey("CFBundleIdentifier"); }
  // The string value of a top-level key of Info.plist.
  std::optional<std::string> objectForInfoDictionaryKey(const std::string& key) const;
  bool hasInfoDictionary() const { return !info_.empty(); }

 private:
  explicit NSBundle(std::string path);
  std::string bundlePath_;
  std::map<std::string, std::string> info_;  // string values of Info.plist's top-level dictionary
};
