/*
 * Tests how the runtime folder is chosen, made and checked. The path comes from two environment
 * variables with a per-user fallback, ensure creates a missing folder with private access, and
 * check accepts or refuses one that exists. Folders are made below a temporary directory, and the
 * refusals are compared word for word, so a changed message fails here too.
 */
#include "platform/os/RuntimeFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestFolders.h"

namespace {

using velmo::test::ScopedEnvironment;
using velmo::test::TemporaryDirectory;

TEST(RuntimeFolderTest, PathFallsBackFromSettingToXdgRuntimeToTmp) {
  // For uid 1000 this is /tmp/velmo-runtime-1000; the uid keeps the fallbacks of several users
  // apart in the shared /tmp.
  const std::string fallback = "/tmp/velmo-runtime-" + std::to_string(::getuid());
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> xdg;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/own", "/run/user/7", "/srv/own"},
      {"", "/run/user/7", "/run/user/7"},  // an empty setting counts as unset
      {std::nullopt, "/run/user/7", "/run/user/7"},
      {std::nullopt, "", fallback},
      {std::nullopt, std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    ScopedEnvironment environment;
    environment.set("VELMO_PLATFORM_RUNTIME_DIR", c.setting);
    environment.set("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(os::runtimeDirectoryPath(), c.expected)
        << "setting " << c.setting.value_or("(unset)") << ", XDG " << c.xdg.value_or("(unset)");
  }
}

TEST(RuntimeFolderTest, EnsureMakesAMissingFolderPrivate) {
  TemporaryDirectory root;
  const std::string folder = root / "runtime";
  std::string error;
  ASSERT_TRUE(os::ensureRuntimeDirectory(folder, &error)) << error;
  struct stat st {};
  // Unlike stat, lstat does not follow a symbolic link, so the type test below holds for a real
  // folder alone.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the set-id and sticky bits as well, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A second call finds it and accepts it.
  EXPECT_TRUE(os::ensureRuntimeDirectory(folder, &error)) << error;
}

TEST(RuntimeFolderTest, EnsureFailsWhereNoFolderCanBeMade) {
  TemporaryDirectory root;
  std::string error;
  // The parent folder is absent too, and ensure makes no parents.
  EXPECT_FALSE(os::ensureRuntimeDirectory(root / "missing/runtime", &error));
  // Searching backwards from position 0 can match just at the start, so this tests for a prefix;
  // the reason after the colon is left open.
  EXPECT_EQ(error.rfind("cannot create runtime folder " + (root / "missing/runtime") + ": ", 0), 0u) << error;
}

// Anyone may make the shared fallback folder first, or point the setting
// anywhere: only a real folder of this user's that lets nobody in is trusted.
TEST(RuntimeFolderTest, CheckTrustsOnlyAPrivateFolderOfThisUser) {
  TemporaryDirectory root;
  const std::string open = root / "open";
  const std::string group = root / "group";
  const std::string mine = root / "mine";
  const std::string link = root / "link";
  const std::string file = root.write("file", "x");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // The umask cuts the mode given to mkdir: with umask 022, 0777 would become 0755. Setting it
  // with chmod gives exactly the mode that the message below must name.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(group.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  // The target is a folder that passes by itself, so refusing the link shows that the check looks
  // at the link and does not follow it.
  ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
  const std::string uid = std::to_string(::geteuid());
  const auto notPrivate = [&](const std::string& path, const char* mode) {
    return "runtime folder " + path + " is not private to this user (owner uid " + uid + ", mode " + mode +
           "); it must belong to uid " + uid + " and allow nobody else in (mode 0700)";
  };
  struct Case {
    std::string path;
    bool trusted;
    std::string error;
  };
  const Case cases[] = {
      {mine, true, ""},
      {open, false, notPrivate(open, "0777")},
      {group, false, notPrivate(group, "0750")},
      {link, false, "runtime folder " + link + " is not a folder"},
      {file, false, "runtime folder " + file + " is not a folder"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(os::checkRuntimeDirectory(c.path, &error), c.trusted) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    // Ensure does not repair a folder it did not make.
    std::string ensureError;
    EXPECT_EQ(os::ensureRuntimeDirectory(c.path, &ensureError), c.trusted) << c.path;
    EXPECT_EQ(ensureError, c.error) << c.path;
  }
  std::string error;
  // Kept out of the table because the ensure call there would create the absent folder and
  // succeed.
  EXPECT_FALSE(os::checkRuntimeDirectory(root / "absent", &error));
  EXPECT_EQ(error.rfind("cannot inspect runtime folder " + (root / "absent") + ": ", 0), 0u) << error;
}

}  // namespace
