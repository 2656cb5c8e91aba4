#pragma once
// Settings that only the stand-ins read (where the per-user platform folders
// are, which OS version to report, where the system log echoes). Each is the
// environment variable VELMO_PLATFORM_<NAME>; the system itself keeps no
// configuration.

#include <optional>
#include <string>
#include <string_view>

namespace os {

// VELMO_PLATFORM_<name>, or nothing when unset or empty.
std::optional<std::string> platformSetting(std::string_view name);

// The user's home folder: $HOME, else the password database's entry.
std::string userHomeDirectory();

// The per-user platform folder that stands in for the home system's per-user
// library: VELMO_PLATFORM_USER_DIR, else $XDG_DATA_HOME/velmo-platform, else
// $HOME/.local/share/velmo-platform. Not created here.
std::string userPlatformDirectory();

// The folder the platform's frameworks were loaded from (they lie in one
// folder), so that what is installed beside them is found wherever the
// package was unpacked.
std::string frameworksDirectory();

}  // namespace os
