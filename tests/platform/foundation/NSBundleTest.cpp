/*
 * Bundles are built on disk in a temporary folder, opened by path and queried for what their
 * Info.plist holds. The fixture writes the plist text a test gives it, and the test then reads it
 * back either as strings by key or as a dictionary of CF objects. Broken and absent input is
 * covered too, as is the running program, which has no bundle.
 */
#include "platform/foundation/NSBundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corefoundation/CFString.h"

namespace {

class BundleFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place; root is taken from it
    // afterwards.
    char pattern[] = "/tmp/velmo-bundle-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path make(const std::string& name, const std::string& plist) {
    const auto bundle = root / name;
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // plist is complete before a test opens the bundle.
    std::ofstream(bundle / "Contents" / "Info.plist") << plist;
    return bundle;
  }
  std::filesystem::path root;
};

TEST_F(BundleFolder, ReadsTheStringsOfInfoPlist) {
  const auto path = make("com.example.Thing.systemextension", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.Thing</string>
  <key>CFBundleVersion</key><string>7</string>
  <key>Nested</key><dict><key>Inner</key><string>x</string></dict>
  <key>Flag</key><true/>
</dict></plist>)");
  auto bundle = NSBundle::bundleWithPath(path.string());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.Thing");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleVersion"), "7");
  // Inner exists only inside Nested, so the lookup covers the top level alone. Flag is at the top
  // level but is a boolean, and yields no string.
  EXPECT_FALSE(bundle->objectForInfoDictionaryKey("Inner"));
  EXPECT_FALSE(bundle->objectForInfoDictionaryKey("Flag"));
}

TEST_F(BundleFolder, ReadsNestedDictionariesAndArrays) {
  const auto path = make("Thing.plugin", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFPlugInFactories</key><dict><key>F00D</key><string>PlugInMain</string></dict>
  <key>CFPlugInTypes</key><dict><key>7E57</key><array><string>F00D</string><string>BEEF</string></array></dict>
  <key>Count</key><integer>3</integer>
</dict></plist>)");
  auto bundle = NSBundle::bundleWithPath(path.string());
  ASSERT_TRUE(bundle);
  CFDictionaryRef info = bundle->infoDictionary();
  ASSERT_TRUE(info);
  auto factories = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("CFPlugInFactories")));
  ASSERT_TRUE(factories);
  // The static_cast from an untyped pointer checks nothing, so the type id confirms that the
  // nested dict really became a dictionary.
  EXPECT_EQ(CFGetTypeID(factories), CFDictionaryGetTypeID());
  EXPECT_EQ(cf::toStdString(static_cast<CFStringRef>(CFDictionaryGetValue(factories, CFSTR("F00D")))), "PlugInMain");
  auto types = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("CFPlugInTypes")));
  ASSERT_TRUE(types);
  auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(types, CFSTR("7E57")));
  ASSERT_TRUE(list);
  // Stops the test on a wrong count, before index 1 is read.
  ASSERT_EQ(CFArrayGetCount(list), 2);
  EXPECT_EQ(cf::toStdString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, 1))), "BEEF");
  SInt64 count = 0;
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(info, CFSTR("Count"))),
                               kCFNumberSInt64Type, &count));
  EXPECT_EQ(count, 3);
}

TEST_F(BundleFolder, MissingOrBrokenInfoPlistGivesNoDictionary) {
  // The text ends inside a key. The folder still opens as a bundle, only without a dictionary or
  // identifier, whereas a path that does not exist gives no bundle at all.
  auto broken = NSBundle::bundleWithPath(make("Broken.bundle", "<plist><dict><key>").string());
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->hasInfoDictionary());
  EXPECT_FALSE(broken->bundleIdentifier());
  EXPECT_FALSE(broken->infoDictionary());
  EXPECT_FALSE(NSBundle::bundleWithPath((root / "absent").string()));
}

TEST(MainBundle, AProgramOutsideABundleHasNoIdentifier) { EXPECT_FALSE(NSBundle::mainBundle().bundleIdentifier()); }

}  // namespace
