/*
 * Turns plug-in bundles on disk into initialised LoadedPlugIn objects and lists their cameras. The
 * folder calls check a folder's owner and mode, sort its bundles and pass each to loadBundle().
 * There Info.plist gives the library and factory names, the library gives the factory, and the
 * factory's object is queried for the camera interface. A step that fails ends that bundle with a
 * line in messages_, and the next one is tried. plugIns_ and messages_ have no lock, so one thread
 * must own the loader.
 */
#include "platform/coremediaio/plugins/PlugInLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/foundation/NSBundle.h"
#include "platform/os/PlatformSettings.h"

namespace fs = std::filesystem;

namespace cmio {

namespace {

std::string uuidText(CFUUIDRef uuid) {
  auto text = cf::adopt(CFUUIDCreateString(nullptr, uuid));
  return cf::toStdString(text.get());
}

// The value is borrowed from the dictionary and must not outlive it. A missing key and a value of
// another type both give nullptr, so callers may cast the result without checking its type again.
CFTypeRef valueFor(CFDictionaryRef dictionary, const std::string& key, CFTypeID type) {
  if (!dictionary) return nullptr;
  auto name = cf::makeString(key);
  CFTypeRef value = CFDictionaryGetValue(dictionary, name.get());
  return value && CFGetTypeID(value) == type ? value : nullptr;
}

// The name of the first factory Info.plist gives for the plug-in type.
std::optional<std::string> factoryFunction(CFDictionaryRef info, std::string* why) {
  // Two lookups lead to the function: CFPlugInTypes maps the type's UUID to an array of factory
  // UUIDs, and CFPlugInFactories maps a factory UUID to a function name. With types {T: [A, B]}
  // and factories {B: "MakeB"}, A has no function and is passed over, and the answer is "MakeB".
  auto types = static_cast<CFDictionaryRef>(valueFor(info, "CFPlugInTypes", CFDictionaryGetTypeID()));
  auto factories = static_cast<CFDictionaryRef>(valueFor(info, "CFPlugInFactories", CFDictionaryGetTypeID()));
  if (!types || !factories) {
    *why = "Info.plist has no CFPlugInTypes or CFPlugInFactories dictionary";
    return std::nullopt;
  }
  auto list = static_cast<CFArrayRef>(valueFor(types, uuidText(kCMIOHardwarePlugInTypeID), CFArrayGetTypeID()));
  if (!list || CFArrayGetCount(list) == 0) {
    *why = "Info.plist names no factory for the camera plug-in type " + uuidText(kCMIOHardwarePlugInTypeID);
    return std::nullopt;
  }
  for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
    auto factory = static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i));
    // A property list array can hold values of any type, so an entry that is not a string is
    // passed over.
    if (!factory || CFGetTypeID(factory) != CFStringGetTypeID()) continue;
    auto function = static_cast<CFStringRef>(valueFor(factories, cf::toStdString(factory), CFStringGetTypeID()));
    if (function) return cf::toStdString(function);
  }
  *why = "Info.plist's CFPlugInFactories has no function for the plug-in type's factory";
  return std::nullopt;
}

}  // namespace

PlugInLoader::PlugInLoader() = default;

// The explicit loop fixes the order, which a vector's own destruction leaves open.
PlugInLoader::~PlugInLoader() {
  // Newest first, each torn down while the control thread still runs.
  while (!plugIns_.empty()) plugIns_.pop_back();
}

std::string PlugInLoader::plugInsFolder() {
  if (auto folder = os::platformSetting("PLUGINS_DIR")) return *folder;
  return os::userPlatformDirectory() + "/PlugIns";
}

std::string PlugInLoader::systemPlugInsFolder() {
  // Normalising works on the text alone: "/opt/x/Frameworks/../PlugIns" becomes "/opt/x/PlugIns",
  // whether or not the folder exists and without resolving links.
  return (fs::path(os::frameworksDirectory()) / VELMO_SYSTEM_PLUGINS_FROM_FRAMEWORKS).lexically_normal().string();
}

std::vector<std::string> PlugInLoader::plugInsFolders() { return {plugInsFolder(), systemPlugInsFolder()}; }

void PlugInLoader::loadPlugInsFolders() { loadFolders(plugInsFolders()); }

void PlugInLoader::loadFolders(const std::vector<std::string>& folders) {
  std::set<std::string> names;
  // Bundles loaded earlier count as seen, so a second call does not load a namesake of one of
  // them.
  for (const auto& loaded : plugIns_) names.insert(fs::path(loaded->bundlePath()).filename().string());
  for (const auto& folder : folders) {
    std::error_code error;
    if (!fs::is_directory(folder, error) || !trustedFolder(folder)) continue;
    for (const auto& bundle : bundlesIn(folder, error)) {
      // The name is claimed before loading, so a user's copy that fails to load still keeps the
      // system's copy of that name out.
      if (!names.insert(fs::path(bundle).filename().string()).second) continue;
      loadBundle(bundle);
    }
  }
}

bool PlugInLoader::trustedFolder(const std::string& folder) {
  // Whatever lies in the folder runs inside this process: a folder another
  // user owns or may write to (one made first in a shared place, when this
  // user has no home of its own) could hold their code.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return true;  // nothing there to load
  const uid_t self = ::geteuid();
  if (info.st_uid != self && info.st_uid != 0) {
    messages_.push_back("not loading plug-ins from " + folder + ": it belongs to uid " + std::to_string(info.st_uid) +
                        ", not to this user (uid " + std::to_string(self) + ")");
    return false;
  }
  // Mode 0755 has neither write bit and passes; 0775 has the group's and is refused. A shared
  // folder with mode 1777 is refused too, as the sticky bit is not considered.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // The mask drops the file type bits and keeps four octal digits, which fit the buffer with
    // their terminating zero.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    messages_.push_back("not loading plug-ins from " + folder + ": others may write to it (mode " + mode + ")");
    return false;
  }
  return true;
}

// Returns false so that loadBundle() can record the reason and leave in one statement.
bool PlugInLoader::skip(const std::string& bundlePath, const std::string& why) {
  messages_.push_back("skipping plug-in " + bundlePath + ": " + why);
  return false;
}

std::vector<std::string> PlugInLoader::bundlesIn(const std::string& folder, std::error_code& error) {
  std::vector<std::string> bundles;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".plugin") bundles.push_back(entry.path().string());
  }
  // Directory order is unspecified. Sorting makes the load order repeatable, and with it the ids
  // that the plug-ins draw from the shared counter. The comparison is by bytes, so "B.plugin"
  // comes before "a.plugin".
  std::sort(bundles.begin(), bundles.end());
  return bundles;
}

// Unlike loadFolders(), this does not compare bundle names, so namesakes from two folders both
// load, and a folder that cannot be read leaves a message.
void PlugInLoader::loadFolder(const std::string& folder) {
  if (!trustedFolder(folder)) return;
  std::error_code error;
  const std::vector<std::string> bundles = bundlesIn(folder, error);
  if (error) {
    messages_.push_back("no plug-ins folder at " + folder + ": " + error.message());
    return;
  }
  for (const auto& bundle : bundles) loadBundle(bundle);
}

bool PlugInLoader::loadBundle(const std::string& bundlePath) {
  for (const auto& loaded : plugIns_) {
    // Paths are compared as text, so two spellings of the same path count as different bundles.
    if (loaded->bundlePath() == bundlePath) return true;
  }
  auto bundle = NSBundle::bundleWithPath(bundlePath);
  if (!bundle) return skip(bundlePath, "no bundle folder there");
  CFDictionaryRef info = bundle->infoDictionary();
  if (!info) return skip(bundlePath, bundle->infoDictionaryProblem());
  auto executable = bundle->objectForInfoDictionaryKey("CFBundleExecutable");
  if (!executable || executable->empty()) return skip(bundlePath, "Info.plist names no CFBundleExecutable");
  std::string why;
  auto function = factoryFunction(info, &why);
  if (!function) return skip(bundlePath, why);

  // For "Cam.plugin" with the executable "Cam" this is "Cam.plugin/Contents/MacOS/Cam".
  const std::string library = (fs::path(bundlePath) / "Contents" / "MacOS" / *executable).string();
  // Never closed: the plug-in's timers and delayed work live in the
  // process's frameworks and may still run its code.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return skip(bundlePath, std::string("cannot load its library: ") + dlerror());
  auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, function->c_str()));
  if (!factory) return skip(bundlePath, "its library has no factory function " + *function);

  auto* unknown = static_cast<CMIOHardwarePlugInInterface**>(factory(kCFAllocatorDefault, kCMIOHardwarePlugInTypeID));
  // The factory answers a pointer to a pointer to a function table, so both levels and the entry
  // itself are checked before the call through it.
  if (!unknown || !*unknown || !(*unknown)->QueryInterface) {
    return skip(bundlePath, "its factory " + *function + " answered no plug-in");
  }
  LPVOID interface = nullptr;
  const HRESULT queried =
      (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kCMIOHardwarePlugInInterfaceID), &interface);
  if (queried != S_OK || !interface) {
    return skip(bundlePath,
                "the plug-in does not offer the camera plug-in interface (" + std::to_string(queried) + ")");
  }
  auto plugIn = static_cast<CMIOHardwarePlugInRef>(interface);
  // The object takes over the queried reference before initialize() runs, so a refused
  // initialisation still gives it back when `loaded` goes out of scope.
  auto loaded =
      std::make_unique<LoadedPlugIn>(bundlePath, bundle->bundleIdentifier().value_or(""), plugIn, control_, ids_);
  const OSStatus status = loaded->initialize();
  if (status != kCMIOHardwareNoError) {
    return skip(bundlePath, "its initialisation failed with status " + std::to_string(status));
  }
  // Growing the vector moves the unique_ptrs but not the plug-ins, so the pointers that cameras()
  // handed out stay valid until the loader is destroyed.
  plugIns_.push_back(std::move(loaded));
  return true;
}

std::vector<PlugInCamera> PlugInLoader::cameras() const {
  std::vector<PlugInCamera> found;
  for (const auto& plugIn : plugIns_) {
    for (CMIOObjectID device : plugIn->devices()) {
      const auto streams = plugIn->streams(device);
      // A device without a stream has nothing to start, so it is not listed as a camera.
      if (streams.empty()) continue;
      found.push_back({plugIn.get(), device, streams.front(),
                       plugIn->stringProperty(device, kCMIOObjectPropertyName).value_or("(unnamed)")});
    }
  }
  return found;
}

}  // namespace cmio
