#include "platform/foundation/NSProcessInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

TEST(NSProcessInfoTest, OperatingSystemVersionTexts) {
  const struct {
    const char* text;
    bool parses;
    long major, minor, patch;
  } cases[] = {
      {"14.1", true, 14, 1, 0},   {"13.6.4", true, 13, 6, 4}, {"15.0", true, 15, 0, 0},
      {"14", false, 0, 0, 0},     {"14.", false, 0, 0, 0},    {"14.1.", false, 0, 0, 0},
      {"14.1.2.3", false, 0, 0, 0}, {"-14.1", false, 0, 0, 0}, {"fourteen", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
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
