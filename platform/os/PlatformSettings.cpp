/*
 * Finds folders and settings by trying sources in order of precedence and returning the first that
 * gives a value. Variables are read through one helper that treats an empty value as unset, and
 * nothing is cached, so each call sees the environment as it is then.
 */
#include "platform/os/PlatformSettings.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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

std::string frameworksDirectory() {
  Dl_info info{};
  // dladdr maps this function's own address to the binary that contains it, so the answer does not
  // depend on the working directory.
  if (::dladdr(reinterpret_cast<const void*>(&frameworksDirectory), &info) == 0 || info.dli_fname == nullptr) return "";
  std::error_code ignored;
  // Resolves symbolic links first; the error_code overload reports a failed lookup without
  // throwing.
  return std::filesystem::weakly_canonical(info.dli_fname, ignored).parent_path().string();
}

}  // namespace os
