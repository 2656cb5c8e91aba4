/*
 * Answers what a program asks about itself: its name, process id, system version and home folder.
 * The name is taken from the command line once, when the shared object is first asked for, while
 * the version setting and the home folder are worked out on every call. A bundle with a usable
 * identifier and a sandbox entitlement gets a container folder as its home; others get the user's
 * own.
 */
#include "platform/foundation/NSProcessInfo.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/corefoundation/CFBoolean.h"
#include "platform/corefoundation/CFString.h"
#include "platform/foundation/NSBundle.h"
#include "platform/foundation/PropertyList.h"
#include "platform/os/PlatformSettings.h"

namespace {

// A release the camera extension serves, reported when no setting says otherwise.
constexpr NSOperatingSystemVersion kDefaultVersion{14, 6, 1};

std::string firstArgument() {
  // Arguments end in NUL bytes here, so the first stops at the first NUL; with none, as after an
  // empty read, the whole text is returned.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return all.substr(0, all.find('\0'));
}

// Moves `at` past the number only on success. from_chars accepts a minus sign, hence the check for
// negatives; no digits or an overflow is an error.
bool parseNumber(const std::string& text, std::size_t& at, long* value) {
  const char* begin = text.data() + at;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(begin, end, *value);
  if (result.ec != std::errc() || *value < 0) return false;
  at = static_cast<std::size_t>(result.ptr - text.data());
  return true;
}

}  // namespace

NSProcessInfo& NSProcessInfo::processInfo() {
  // Never destroyed: work running during exit may still ask.
  static auto* info = new NSProcessInfo();
  return *info;
}

NSProcessInfo::NSProcessInfo() : processName_(processNameFromArgument(firstArgument())) {}

std::string NSProcessInfo::processNameFromArgument(const std::string& argument0) {
  std::string path = argument0;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/usr/bin/tool/" is "/usr/bin/tool" by now and gives "tool"; a lone "/" gives an empty name.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int NSProcessInfo::processIdentifier() const { return static_cast<int>(::getpid()); }

// `version` is written only when the whole text fits: "14.6" and "14.6.1" do; "14", "14.6." and
// "14.6.1b" do not.
bool NSProcessInfo::parseOperatingSystemVersion(const std::string& text, NSOperatingSystemVersion* version) {
  NSOperatingSystemVersion parsed;
  std::size_t at = 0;
  if (!parseNumber(text, at, &parsed.majorVersion)) return false;
  if (at >= text.size() || text[at] != '.') return false;
  ++at;
  if (!parseNumber(text, at, &parsed.minorVersion)) return false;
  if (at < text.size()) {
    if (text[at] != '.') return false;
    ++at;
    if (!parseNumber(text, at, &parsed.patchVersion)) return false;
  }
  if (at != text.size()) return false;
  *version = parsed;
  return true;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const {
  const auto setting = os::platformSetting("OS_VERSION");
  if (!setting) return kDefaultVersion;
  NSOperatingSystemVersion version;
  if (parseOperatingSystemVersion(*setting, &version)) return version;
  std::fprintf(stderr, "VELMO_PLATFORM_OS_VERSION \"%s\" is not major.minor[.patch]; reporting %ld.%ld.%ld\n",
               setting->c_str(), kDefaultVersion.majorVersion, kDefaultVersion.minorVersion,
               kDefaultVersion.patchVersion);
  return kDefaultVersion;
}

namespace {

// A bundle is sandboxed when one of the entitlement files it carries in
// Contents/Resources grants the application sandbox.
bool isSandboxed(const NSBundle& bundle) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path resources = fs::path(bundle.bundlePath()) / "Contents" / "Resources";
  // A folder that cannot be opened sets `error` and ends the loop at once, so such a bundle counts
  // as not sandboxed.
  for (fs::directory_iterator entry(resources, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() != ".entitlements") continue;
    const auto entitlements = foundation::readPropertyListDictionary(entry->path().string(), nullptr);
    // Compared by identity with the one true object, so a string or number under the key grants
    // nothing.
    if (entitlements &&
        CFDictionaryGetValue(entitlements.get(), CFSTR("com.apple.security.app-sandbox")) == kCFBooleanTrue) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string foundation::homeDirectoryForBundle(const NSBundle& bundle) {
  const auto identifier = bundle.bundleIdentifier();
  // The identifier becomes a single folder name below, which a slash or a dot name would not be.
  // The entitlement files are read last, only once the identifier will do.
  if (!identifier || identifier->empty() || identifier->find('/') != std::string::npos || *identifier == "." ||
      *identifier == ".." || !isSandboxed(bundle)) {
    return os::userHomeDirectory();
  }
  const std::string container = os::userPlatformDirectory() + "/Containers/" + *identifier + "/Data";
  // The home system makes the container on the first launch; so do we.
  std::error_code error;
  std::filesystem::create_directories(container, error);
  // A folder already there is no error; after a failure the path is still returned.
  if (error) {
    std::fprintf(stderr, "cannot create the container folder %s: %s\n", container.c_str(), error.message().c_str());
  }
  return container;
}

std::string NSHomeDirectory() { return foundation::homeDirectoryForBundle(NSBundle::mainBundle()); }
