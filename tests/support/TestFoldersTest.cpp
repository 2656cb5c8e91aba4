/*
 * Tries the scoped test folders on the real process environment and file system. Where clean-up is
 * checked, the objects live in an inner block, so their destructors have run by the time the later
 * expectations look. An outer ScopedEnvironment sets the known values first; declared before the
 * folders, it is destroyed after them and puts back what the process had before the test.
 */
#include "tests/support/TestFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

// Copies the value, since a later setenv may invalidate getenv's pointer; nullopt keeps an unset
// variable apart from an empty one.
std::optional<std::string> environment(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A failed stat gives ~0u, which no mode masked with 07777 can equal, so a missing folder fails
// the comparison with 0700.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

// The settings point into private folders while the folders live, and are
// as before afterwards: one that was set, one that was not.
TEST(TestFolders, PointsTheSettingsAtPrivateFoldersAndPutsTheEnvironmentBack) {
  velmo::test::ScopedEnvironment before;
  before.set("VELMO_PLATFORM_RUNTIME_DIR", std::string("/before/runtime"));
  before.unset("VELMO_PLATFORM_PLUGINS_DIR");
  before.unset("VELMO_TEST_EXTRA");
  std::string root;
  {
    velmo::test::TestFolders folders;
    root = folders.path();
    // An empty path does not exist either, so the check after the block would pass without proving
    // anything.
    ASSERT_FALSE(root.empty());
    folders.set("VELMO_TEST_EXTRA", std::string("extra"));
    EXPECT_EQ(environment("VELMO_PLATFORM_RUNTIME_DIR"), folders.runtime());
    EXPECT_EQ(environment("XDG_RUNTIME_DIR"), folders.xdgRuntime());
    EXPECT_EQ(environment("VELMO_PLATFORM_PLUGINS_DIR"), folders.plugIns());
    EXPECT_EQ(environment("VELMO_PLATFORM_USER_DIR"), folders.user());
    EXPECT_EQ(environment("VELMO_TEST_EXTRA"), "extra");
    for (const std::string& folder : {folders.runtime(), folders.xdgRuntime(), folders.plugIns(), folders.user()}) {
      EXPECT_EQ(folder.rfind(root + "/", 0), 0u) << folder;
      EXPECT_EQ(modeOf(folder), 0700u) << folder;
    }
    EXPECT_EQ(velmo::test::readFile(folders.write("a/b.txt", "contents")), "contents");
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(environment("VELMO_PLATFORM_RUNTIME_DIR"), "/before/runtime");
  EXPECT_EQ(environment("VELMO_PLATFORM_PLUGINS_DIR"), std::nullopt);
  EXPECT_EQ(environment("VELMO_TEST_EXTRA"), std::nullopt);
}

TEST(TestFolders, WithoutTheEnvironmentOnlyMakesTheFolders) {
  velmo::test::ScopedEnvironment before("VELMO_PLATFORM_RUNTIME_DIR", std::string("/before/runtime"));
  velmo::test::TestFolders folders({.keepOnFailure = false, .setEnvironment = false});
  EXPECT_EQ(modeOf(folders.runtime()), 0700u);
  EXPECT_EQ(environment("VELMO_PLATFORM_RUNTIME_DIR"), "/before/runtime");
}

// A folder a test made unreadable goes too; a kept one stays.
TEST(TemporaryDirectory, RemovesEvenUnreadableContentsUnlessKept) {
  std::string removed;
  std::string kept;
  {
    velmo::test::TemporaryDirectory a;
    velmo::test::TemporaryDirectory b;
    removed = a.path();
    kept = b.path();
    a.write("locked/file", "x");
    // With mode 0 the folder cannot be listed by an ordinary user until the destructor adds the
    // owner's permissions.
    ASSERT_EQ(::chmod((a / "locked").c_str(), 0), 0);
    b.keep();
  }
  EXPECT_FALSE(std::filesystem::exists(removed));
  EXPECT_TRUE(std::filesystem::exists(kept));
  std::filesystem::remove_all(kept);
}

}  // namespace
