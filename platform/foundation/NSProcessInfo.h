#pragma once
// What a process knows of itself: its name as the home platform reports it
// (the executable's whole name, as it was started, not the kernel's
// 15-character one), its pid, and the running system's version.

#include <string>

#include "platform/corefoundation/CFBase.h"

struct NSOperatingSystemVersion {
  long majorVersion = 0;
  long minorVersion = 0;
  long patchVersion = 0;
};

class NSProcessInfo {
 public:
  static NSProcessInfo& processInfo();

  // The last path component of the program's first argument, so a program
  // started through a symlink named "caphost" is "caphost".
  const std::string& processName() const { return processName_; }
  int processIdentifier() const;
  // The version this machine stands in for: VELMO_PLATFORM_OS_VERSION
  // ("major.minor[.patch]"), else a version the system serves. A setting that
  // does not parse falls back to the default too, with a line on standard
  // error.
  NSOperatingSystemVersion operatingSystemVersion() const;

  // Tests only: the name derived from another first argument.
  static std::string processNameFromArgument(const std::string& argument0);
  // Tests only: how a setting text turns into a version; false when it does not parse.
  static bool parseOperatingSystemVersion(const std::string& text, NSOperatingSystemVersion* version);

 private:
  NSProcessInfo();
  std::string processName_;
};

class NSBundle;

// The process's home folder: the user's home, or, for a program in a
// sandboxed application bundle (its entitlements grant the sandbox), the
// application's container as the home platform gives it:
// <per-user platform folder>/Containers/<bundle identifier>/Data, created on
// first use.
std::string NSHomeDirectory();

namespace foundation {
// The home folder a program in `bundle` gets; NSHomeDirectory() asks it for
// the main bundle.
std::string homeDirectoryForBundle(const NSBundle& bundle);
}  // namespace foundation
