// The plug-in loader: the built camera plug-in loads from a plug-ins folder
// and publishes its camera; bundles that cannot be used are skipped with a
// message, never a crash.

#include "platform/coremediaio/plugins/PlugInLoader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/coremediaio/CMIOHardwareProperties.h"

namespace fs = std::filesystem;

namespace {

// Splices its arguments into a minimal XML property list without escaping, so they must hold no
// `&` or `<`. The factory UUID stands in two places that must agree: CFPlugInFactories maps it to
// the function name, and CFPlugInTypes lists it under the plug-in type. The default type is the
// one the loader accepts as a camera plug-in; a test passes another to be turned down.
std::string plist(const std::string& executable, const std::string& function,
                  const std::string& type = "30010C1C-93BF-11D8-8B5B-000A95AF9C6A") {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.test</string>
<key>CFBundleExecutable</key><string>)" +
         executable + R"(</string>
<key>CFPlugInFactories</key><dict><key>11111111-2222-3333-4444-555555555555</key><string>)" +
         function +
         R"(</string></dict>
<key>CFPlugInTypes</key><dict><key>)" +
         type +
         R"(</key><array><string>11111111-2222-3333-4444-555555555555</string></array></dict>
</dict></plist>)";
}

// Gives each test a fresh folder of its own. mkdtemp makes it with mode 0700 and this user as
// owner, which the loader's check on who may write to the folder needs before it loads anything.
class PlugInFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-plugins-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and
    // `root` can be set only afterwards.
    ASSERT_TRUE(mkdtemp(pattern));
    root = pattern;
  }
  // remove_all deletes symbolic links without following them, so the built plug-in and the test
  // library linked into the folder stay where they are.
  void TearDown() override { fs::remove_all(root); }
  // A bundle whose library is `library`, under the name `executable`.
  fs::path bundle(const std::string& name, const std::string& infoPlist, const std::string& library,
                  const std::string& executable) {
    const fs::path path = root / (name + ".plugin");
    fs::create_directories(path / "Contents" / "MacOS");
    std::ofstream(path / "Contents" / "Info.plist") << infoPlist;
    // The link's name has to match CFBundleExecutable in the property list for the library to be
    // found. An empty `library` leaves the MacOS folder empty.
    if (!library.empty()) fs::create_symlink(library, path / "Contents" / "MacOS" / executable);
    return path;
  }
  fs::path root;
};

TEST_F(PlugInFolder, LoadsTheBuiltPlugInAndSeesItsCamera) {
  fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, root / "com.drexwerk.velmovideo.plugin");
  cmio::PlugInLoader loader;
  loader.loadFolder(root.string());
  // gtest evaluates the streamed part only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(loader.messages().empty()) << loader.messages().front();
  const auto cameras = loader.cameras();
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].name, "Camera (Velmo Room Device)");
  auto* plugIn = cameras[0].plugIn;
  EXPECT_EQ(plugIn->bundleIdentifier(), "com.drexwerk.velmovideo");
  EXPECT_EQ(plugIn->stringProperty(plugIn->plugInObjectId(), kCMIOObjectPropertyName), "DrexVideoDriver Plugin");
  EXPECT_EQ(plugIn->stringProperty(cameras[0].stream, kCMIOObjectPropertyName), "DrexVideoDriver Stream");
  EXPECT_EQ(plugIn->object(cameras[0].stream)->owner, cameras[0].device);

  UInt32 streamId = 0, used = 0;
  const CMIOObjectPropertyAddress streams{kCMIODevicePropertyStreams, kCMIOObjectPropertyScopeGlobal, 0};
  // The buffer has room for one stream ID, and 0 is the status for success. The ID read through
  // the property has to be the one cameras() reported.
  EXPECT_EQ(plugIn->getPropertyData(cameras[0].device, streams, sizeof streamId, &used, &streamId), 0);
  EXPECT_EQ(streamId, cameras[0].stream);

  loader.loadFolder(root.string());  // once only
  EXPECT_EQ(loader.plugIns().size(), 1u);
}

// A plug-ins folder in a shared place (no home of one's own) may have been
// made by another user first: nothing in it is loaded.
TEST_F(PlugInFolder, AFolderOthersOwnOrMayWriteToLoadsNothing) {
  // The bundle is a usable one, so an empty result in the loop can come only from the check on the
  // folder. The load at the end of the test proves it.
  fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, root / "com.drexwerk.velmovideo.plugin");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: this user
    const char* message;
  };
  const bool root_ = ::geteuid() == 0;
  // Each case breaks one rule: 0777 and 0770 carry a write bit for others or the group under the
  // right owner, while 0755 has neither, so there only the owner can be the reason.
  for (const Case& c : {Case{"writable by all", 0777, 0, "others may write to it (mode 0777)"},
                        Case{"writable by the group", 0770, 0, "others may write to it (mode 0770)"},
                        Case{"another user's", 0755, 54321, "it belongs to uid 54321"}}) {
    SCOPED_TRACE(c.name);
    // Only root can give the folder away (and only where that uid is mapped).
    if (c.owner && (!root_ || ::chown(root.c_str(), c.owner, static_cast<gid_t>(-1)) != 0)) continue;
    ASSERT_EQ(::chmod(root.c_str(), c.mode), 0);
    // Both entry points have to refuse the folder, each with exactly one message. A new loader for
    // each pass keeps messages from adding up.
    for (bool whole : {false, true}) {
      cmio::PlugInLoader loader;
      if (whole) {
        loader.loadFolders({root.string()});
      } else {
        loader.loadFolder(root.string());
      }
      EXPECT_TRUE(loader.plugIns().empty());
      ASSERT_EQ(loader.messages().size(), 1u);
      EXPECT_NE(loader.messages()[0].find(c.message), std::string::npos) << loader.messages()[0];
    }
  }
  // The last case may have left the folder with another owner. Giving it back and setting 0700
  // makes the same folder acceptable again, and now its bundle loads.
  ASSERT_EQ(::chown(root.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  cmio::PlugInLoader loader;
  loader.loadFolder(root.string());
  EXPECT_EQ(loader.plugIns().size(), 1u);
}

// The letters in front of the bundle names set the order in which messages are expected, so a new
// bundle needs its reason at the matching place in `reasons`.
TEST_F(PlugInFolder, SkipsEveryBundleItCannotUseWithAMessage) {
  const std::string library = VELMO_NULL_FACTORY_PATH;
  bundle("a-no-plist", "", "", "x");
  // bundle() writes an Info.plist every time, so this case has to take it away again.
  fs::remove(root / "a-no-plist.plugin" / "Contents" / "Info.plist");
  bundle("b-broken", "<plist><dict><key>", library, "lib");
  bundle("c-no-library", plist("missing", "NullFactory"), "", "missing");
  bundle("d-no-function", plist("lib", "NoSuchFactory"), library, "lib");
  bundle("e-null-factory", plist("lib", "NullFactory"), library, "lib");
  bundle("f-refusing", plist("lib", "RefusingFactory"), library, "lib");
  // Uses the same function as the bundle before last, yet expects a different reason: with no
  // factory listed for the camera type, the null answer is not what gets reported.
  bundle("g-other-type", plist("lib", "NullFactory", "00000000-0000-0000-0000-000000000001"), library, "lib");
  // A plain file is passed over silently: the folder has eight entries, but seven messages are
  // expected.
  std::ofstream(root / "not-a-bundle.txt") << "x";

  cmio::PlugInLoader loader;
  loader.loadFolder(root.string());
  EXPECT_TRUE(loader.plugIns().empty());
  const auto& messages = loader.messages();
  // Has to be an ASSERT: the loop below indexes `reasons` by the number of messages, and an eighth
  // would read past its end.
  ASSERT_EQ(messages.size(), 7u);
  const char* reasons[] = {"Info.plist: No such file or directory",
                           "is no XML property list",
                           "cannot load its library",
                           "no factory function NoSuchFactory",
                           "answered no plug-in",
                           "does not offer the camera plug-in interface",
                           "names no factory for the camera plug-in type"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_NE(messages[i].find(reasons[i]), std::string::npos) << messages[i];
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(messages[i].rfind("skipping plug-in " + root.string(), 0), 0u) << messages[i];
  }

  // Messages pile up in the same loader, so back() is the one from the latest call.
  EXPECT_FALSE(loader.loadBundle((root / "missing.plugin").string()));
  EXPECT_NE(loader.messages().back().find("no bundle folder there"), std::string::npos);
  loader.loadFolder((root / "absent").string());
  EXPECT_NE(loader.messages().back().find("no plug-ins folder at"), std::string::npos);
}

TEST_F(PlugInFolder, SearchesThePerUserFolderFirstAndTakesEachBundleNameOnce) {
  const fs::path user = root / "user", system = root / "system";
  fs::create_directories(user);
  fs::create_directories(system);
  fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, user / "com.drexwerk.velmovideo.plugin");
  // The system's bundle of the same name is broken: it is never tried.
  fs::create_directories(system / "com.drexwerk.velmovideo.plugin");
  // Just as empty as the bundle above, but its name is not taken yet, so it is tried and reported.
  // Had the duplicate been tried too, there would be two messages.
  fs::create_directories(system / "z-only-here.plugin");
  cmio::PlugInLoader loader;
  // The order of the list is the order of search. The absent folder in the middle adds no message
  // here, whereas loadFolder reports one when asked for it directly.
  loader.loadFolders({user.string(), (root / "absent").string(), system.string()});
  ASSERT_EQ(loader.plugIns().size(), 1u);
  EXPECT_EQ(loader.plugIns()[0]->bundlePath(), (user / "com.drexwerk.velmovideo.plugin").string());
  ASSERT_EQ(loader.messages().size(), 1u);
  EXPECT_EQ(loader.messages()[0].rfind("skipping plug-in " + (system / "z-only-here.plugin").string(), 0), 0u)
      << loader.messages()[0];
}

TEST(PlugInLoaderFolder, TheSystemFolderLiesBesideTheFrameworksAfterThePerUserOne) {
  // In the build tree the frameworks are in <build>/frameworks; the package puts
  // them in /usr/lib/velmo/frameworks and its plug-ins in /usr/lib/velmo/PlugIns.
  EXPECT_EQ(cmio::PlugInLoader::systemPlugInsFolder(),
            fs::path(VELMO_BUILD_DIR "/PlugIns").lexically_normal().string());
  // The setting replaces only the per-user folder; the system folder still follows it. The
  // environment belongs to the whole process, so the variable is removed again for later tests.
  setenv("VELMO_PLATFORM_PLUGINS_DIR", "/somewhere/PlugIns", 1);
  EXPECT_EQ(cmio::PlugInLoader::plugInsFolders(),
            (std::vector<std::string>{"/somewhere/PlugIns", cmio::PlugInLoader::systemPlugInsFolder()}));
  unsetenv("VELMO_PLATFORM_PLUGINS_DIR");
}

TEST(PlugInLoaderFolder, ComesFromTheSettingOrThePerUserFolder) {
  setenv("VELMO_PLATFORM_PLUGINS_DIR", "/somewhere/PlugIns", 1);
  EXPECT_EQ(cmio::PlugInLoader::plugInsFolder(), "/somewhere/PlugIns");
  // Cleared before the next step so that the folder has to come from the user directory, with
  // "/PlugIns" added to it.
  unsetenv("VELMO_PLATFORM_PLUGINS_DIR");
  setenv("VELMO_PLATFORM_USER_DIR", "/home/u/platform", 1);
  EXPECT_EQ(cmio::PlugInLoader::plugInsFolder(), "/home/u/platform/PlugIns");
  unsetenv("VELMO_PLATFORM_USER_DIR");
}

}  // namespace
