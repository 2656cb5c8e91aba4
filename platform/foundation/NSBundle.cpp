/*
 * Reads a bundle's Contents/Info.plist once, in the constructor, and keeps it in two forms: a tree
 * of CF values built by mutual recursion of plistValue and plistDictionary, and a flat map of the
 * top-level strings that answers key lookups. If the file can't be loaded or has no top-level
 * dict, both stay empty and the bundle still exists. The main bundle's folder is worked out from
 * the running executable's path.
 */
#include "platform/foundation/NSBundle.h"

#include <pugixml.hpp>

#include <filesystem>
#include <system_error>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFBoolean.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corefoundation/CFString.h"

namespace fs = std::filesystem;

namespace {

cf::Ref<CFStringRef> makeString(const char* text) {
  return cf::adopt(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
}

// One property-list value as a CF value; nullptr for a kind not read here.
cf::Ref<CFTypeRef> plistValue(const pugi::xml_node& node);

cf::Ref<CFTypeRef> plistDictionary(const pugi::xml_node& node) {
  auto dictionary = cf::adopt(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  // A plist dict is a flat run of key, value, key, value, so each value is the element right after
  // its key.
  for (pugi::xml_node key = node.child("key"); key; key = key.next_sibling("key")) {
    cf::Ref<CFTypeRef> value = plistValue(key.next_sibling());
    // The dictionary's callbacks retain key and value, so the temporary key string may go at the
    // end of this statement.
    if (value) CFDictionarySetValue(dictionary.get(), makeString(key.text().get()).get(), value.get());
  }
  return cf::Ref<CFTypeRef>::adopt(dictionary.release());
}

cf::Ref<CFTypeRef> plistValue(const pugi::xml_node& node) {
  const std::string kind = node.name();
  if (kind == "string") return cf::Ref<CFTypeRef>::adopt(makeString(node.text().get()).release());
  if (kind == "dict") return plistDictionary(node);
  // The two booleans are shared constants, so they are retained; adopting them would later release
  // a reference never taken.
  if (kind == "true" || kind == "false") return cf::Ref<CFTypeRef>::retain(kind == "true" ? kCFBooleanTrue : kCFBooleanFalse);
  if (kind == "integer") {
    const long long value = node.text().as_llong();
    return cf::Ref<CFTypeRef>::adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
  }
  if (kind == "real") {
    const double value = node.text().as_double();
    return cf::Ref<CFTypeRef>::adopt(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
  }
  if (kind == "array") {
    auto array = cf::adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    // Items of an unread kind are left out and later ones move up: string, date, string gives two
    // elements.
    for (pugi::xml_node item = node.first_child(); item; item = item.next_sibling()) {
      cf::Ref<CFTypeRef> value = plistValue(item);
      if (value) CFArrayAppendValue(array.get(), value.get());
    }
    return cf::Ref<CFTypeRef>::adopt(array.release());
  }
  return nullptr;
}

}  // namespace

NSBundle::NSBundle(std::string path) : bundlePath_(std::move(path)) {
  pugi::xml_document plist;
  if (!plist.load_file((fs::path(bundlePath_) / "Contents" / "Info.plist").c_str())) return;
  const pugi::xml_node dict = plist.child("plist").child("dict");
  if (!dict) return;
  infoDictionary_ = cf::Ref<CFDictionaryRef>::adopt(static_cast<CFDictionaryRef>(plistDictionary(dict).release()));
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
  // Runs once, on the first call; later calls return the same bundle.
  static const NSBundle bundle = [] {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    // .../Name.kind/Contents/MacOS/executable
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    // For example, /opt/Foo.app/Contents/MacOS/foo gives the bundle /opt/Foo.app, while
    // /usr/bin/tool falls through to /usr/bin.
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
