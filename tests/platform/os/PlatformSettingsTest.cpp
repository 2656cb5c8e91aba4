/*
 * Checks how platform settings are looked up in the environment and how the user's platform folder
 * is chosen from them. The tests change the real environment of the process through a scoped
 * helper, so a change lasts until its block ends and later tests find the old values.
 */
#include "platform/os/PlatformSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets or unsets one environment variable for a test and puts it back after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv may overwrite what getenv pointed at. No saved
    // value means the variable was unset and is unset again at the end.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Kept as a pointer, so the name must outlive the object, as the literals here do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(PlatformSettingsTest, ReadsThePrefixedVariableAndTreatsEmptyAsUnset) {
  {
    ScopedEnvironment set("VELMO_PLATFORM_EXAMPLE", "value");
    EXPECT_EQ(os::platformSetting("EXAMPLE"), "value");
  }
  {
    ScopedEnvironment empty("VELMO_PLATFORM_EXAMPLE", "");
    EXPECT_EQ(os::platformSetting("EXAMPLE"), std::nullopt);
  }
  ScopedEnvironment unset("VELMO_PLATFORM_EXAMPLE", std::nullopt);
  EXPECT_EQ(os::platformSetting("EXAMPLE"), std::nullopt);
}

TEST(PlatformSettingsTest, UserPlatformDirectoryFallsBackFromSettingToDataHomeToHome) {
  ScopedEnvironment home("HOME", "/home/someone");
  {
    ScopedEnvironment own("VELMO_PLATFORM_USER_DIR", "/srv/platform");
    ScopedEnvironment data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(os::userPlatformDirectory(), "/srv/platform");
  }
  {
    ScopedEnvironment own("VELMO_PLATFORM_USER_DIR", std::nullopt);
    ScopedEnvironment data("XDG_DATA_HOME", "/data");
    // With the setting unset, the data home gets a subfolder: /data gives /data/velmo-platform.
    EXPECT_EQ(os::userPlatformDirectory(), "/data/velmo-platform");
  }
  ScopedEnvironment own("VELMO_PLATFORM_USER_DIR", std::nullopt);
  ScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(os::userPlatformDirectory(), "/home/someone/.local/share/velmo-platform");
}

}  // namespace
