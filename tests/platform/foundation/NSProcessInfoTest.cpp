/*
 * Process name, system version parsing and the home directory are checked here. The first two are
 * table-driven over plain strings. The home directory check writes small application bundles to a
 * temporary folder and redirects the environment variables that the lookup depends on, restoring
 * them when the test ends.
 */
#include "platform/foundation/NSProcessInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/NSBundle.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

// A trailing slash does not count as an empty last component: "/opt/tools/" gives "tools". An
// empty argument gives an empty name.
TEST(NSProcessInfoTest, ProcessNameIsTheWholeLastComponentOfTheFirstArgument) {
  const struct {
    const char* argument;
    const char* name;
  } cases[] = {
      {"/usr/lib/velmo/caphost", "caphost"},
      {"./velmo-camera-with-a-long-name", "velmo-camera-with-a-long-name"},
      {"vcxpc", "vcxpc"},
      {"/opt/tools/", "tools"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NSProcessInfo::processNameFromArgument(c.argument), c.name) << c.argument;
  }
  // Longer than the kernel's 15-character command name.
  EXPECT_EQ(NSProcessInfo::processInfo().processName(), "test_foundation");
}

// Two or three numeric parts are accepted, and a missing patch reads as 0, so "14.1" is 14, 1, 0.
// One part, four parts, a trailing dot or a sign fails.
TEST(NSProcessInfoTest, OperatingSystemVersionTexts) {
  const struct {
    const char* text;
    bool parses;
    long major, minor, patch;
  } cases[] = {
      {"14.1", true, 14, 1, 0},     {"13.6.4", true, 13, 6, 4}, {"15.0", true, 15, 0, 0},
      {"14", false, 0, 0, 0},       {"14.", false, 0, 0, 0},    {"14.1.", false, 0, 0, 0},
      {"14.1.2.3", false, 0, 0, 0}, {"-14.1", false, 0, 0, 0},  {"fourteen", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // 99 occurs in no case, so a leftover value shows that a failed parse did not write the field.
    NSOperatingSystemVersion version{99, 99, 99};
    EXPECT_EQ(NSProcessInfo::parseOperatingSystemVersion(c.text, &version), c.parses) << c.text;
    if (c.parses) {
      EXPECT_EQ(version.majorVersion, c.major) << c.text;
      EXPECT_EQ(version.minorVersion, c.minor) << c.text;
      EXPECT_EQ(version.patchVersion, c.patch) << c.text;
    } else {
      EXPECT_EQ(version.majorVersion, 99) << "untouched on failure: " << c.text;
    }
  }
}

}  // namespace

namespace {

// Sets an environment variable for one scope; the destructor puts the old value back, or unsets
// the variable if there was none.
class SettingOverride {
 public:
  SettingOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~SettingOverride() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> saved_;
};

const char* kSandbox = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>com.apple.security.device.camera</key><true/>
<key>com.apple.security.app-sandbox</key><true/>
</dict></plist>)";

// The identifier goes in unescaped, so it must not contain XML special characters.
std::string infoPlist(const std::string& identifier) {
  return "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier + "</string></dict></plist>";
}

TEST(NSHomeDirectoryTest, ASandboxedApplicationLivesInItsContainer) {
  velmo::test::TemporaryDirectory dir;
  SettingOverride user("VELMO_PLATFORM_USER_DIR", dir / "user");
  SettingOverride home("HOME", dir / "home");
  dir.write("Sandboxed.app/Contents/Info.plist", infoPlist("com.example.Sandboxed"));
  dir.write("Sandboxed.app/Contents/Resources/App.entitlements", kSandbox);
  // The container path is built from the overridden user folder and the bundle identifier. Nothing
  // here creates it, so the directory check below shows that the lookup did.
  const std::string container = dir / "user/Containers/com.example.Sandboxed/Data";
  EXPECT_EQ(foundation::homeDirectoryForBundle(*NSBundle::bundleWithPath(dir / "Sandboxed.app")), container);
  EXPECT_TRUE(std::filesystem::is_directory(container));

  // No sandbox entitlement, or no identifier to name a container: the user's home.
  dir.write("Open.app/Contents/Info.plist", infoPlist("com.example.Open"));
  // The key is present but false: its value decides, not its presence.
  dir.write("Open.app/Contents/Resources/App.entitlements",
            "<plist><dict><key>com.apple.security.app-sandbox</key><false/></dict></plist>");
  EXPECT_EQ(foundation::homeDirectoryForBundle(*NSBundle::bundleWithPath(dir / "Open.app")), dir / "home");
  // The sandbox entitlement is on, but no Info.plist is written, so there is no identifier.
  dir.write("Nameless.app/Contents/Resources/App.entitlements", kSandbox);
  EXPECT_EQ(foundation::homeDirectoryForBundle(*NSBundle::bundleWithPath(dir / "Nameless.app")), dir / "home");
  // The test program is in no bundle.
  EXPECT_EQ(NSHomeDirectory(), dir / "home");
}

}  // namespace
