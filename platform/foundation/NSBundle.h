#pragma once
// Bundles: a folder "<name>.<kind>/Contents" holding Info.plist and, in
// MacOS/, the executable. The main bundle is the one the running program
// lives in; a program outside any bundle has a main bundle without an
// information dictionary.

#include <map>
#include <optional>
#include <string>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"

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
  // The whole of Info.plist's top-level dictionary, nested dictionaries and
  // arrays included (strings, booleans, integers and reals as CF values);
  // borrowed, nullptr when the bundle has no readable Info.plist.
  CFDictionaryRef infoDictionary() const { return infoDictionary_.get(); }
  // Why there is no information dictionary (a missing file, no property
  // list, one over the reader's limits: see PropertyList.h), for messages;
  // empty when Info.plist was read.
  const std::string& infoDictionaryProblem() const { return infoProblem_; }

 private:
  explicit NSBundle(std::string path);
  std::string bundlePath_;
  std::map<std::string, std::string> info_;  // string values of Info.plist's top-level dictionary
  cf::Ref<CFDictionaryRef> infoDictionary_;  // immutable once read
  std::string infoProblem_;
};
