#include "platform/os/PlatformSettings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace os {
namespace {

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string userHomeDirectory() {
  if (auto home = environment("HOME")) return *home;
  // A process started without HOME (a service, say) still has a home.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/tmp";
}

std::optional<std::string> platformSetting(std::string_view name) {
  return environment("VELMO_PLATFORM_" + std::string(name));
}

std::string userPlatformDirectory() {
  if (auto own = platformSetting("USER_DIR")) return *own;
  if (auto data = environment("XDG_DATA_HOME")) return *data + "/velmo-platform";
  return userHomeDirectory() + "/.local/share/velmo-platform";
}

}  // namespace os
