#include "platform/os/RuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os/PlatformSettings.h"

namespace os {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string fallbackDirectory() { return "/tmp/velmo-runtime-" + std::to_string(::getuid()); }

}  // namespace

std::string runtimeDirectoryPath() {
  if (auto own = platformSetting("RUNTIME_DIR")) return *own;
  if (auto xdg = environment("XDG_RUNTIME_DIR"); !xdg.empty()) return xdg;
  return fallbackDirectory();
}

bool ensureRuntimeDirectory(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create runtime folder " + path + ": " + std::strerror(errno);
    return false;
  }
  return checkRuntimeDirectory(path, error);
}

bool checkRuntimeDirectory(const std::string& path, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *error = "cannot inspect runtime folder " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "runtime folder " + path + " is not a folder";
    return false;
  }
  // The services' sockets live here: another user who may enter it, or
  // owns it, could take their place. Anyone may create the shared /tmp
  // fallback first, and any folder may be named in the settings.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "runtime folder " + path + " is not private to this user (owner uid " + std::to_string(st.st_uid) +
             ", mode " + mode + "); it must belong to uid " + std::to_string(::geteuid()) +
             " and allow nobody else in (mode 0700)";
    return false;
  }
  return true;
}

}  // namespace os
