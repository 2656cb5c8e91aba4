/*
 * Runs the file manager against real temporary folders and checks what it lists, creates and
 * refuses. Listing returns an optional, so an empty folder (a result with no entries) stays
 * distinct from a failure (no result, with the reason in the NSError). The URL test at the end
 * works on path text alone and needs no files.
 */
#include "platform/foundation/NSFileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TemporaryDirectory.h"

namespace {

using velmo::test::TemporaryDirectory;

// Keeps the order of the listing, so comparing the result with a literal list checks the sorting
// as well as the names.
std::vector<std::string> names(const std::vector<NSURL>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) out.push_back(url.lastPathComponent());
  return out;
}

TEST(NSFileManager, ListsByNameAndSkipsHiddenEntriesOnRequest) {
  TemporaryDirectory dir;
  // Made in an order that is neither sorted nor reversed.
  for (const char* name : {"b.systemextension", ".hidden", "a.systemextension", "c", "B"}) {
    // The file lies two levels down, so each listed name is itself a folder.
    dir.write(std::string(name) + "/Contents/Info.plist", "");
  }
  auto& files = NSFileManager::defaultManager();
  const NSURL url = NSURL::fileURLWithPath(dir.path());
  const auto visible = files.contentsOfDirectoryAtURL(url, NSDirectoryEnumerationSkipsHiddenFiles, nullptr);
  ASSERT_TRUE(visible);
  // Names sort by character code, not by alphabet: "B" (0x42) comes before "a" (0x61).
  EXPECT_EQ(names(*visible), (std::vector<std::string>{"B", "a.systemextension", "b.systemextension", "c"}));
  EXPECT_EQ((*visible)[1].path(), dir.path() + "/a.systemextension");
  const auto all = files.contentsOfDirectoryAtURL(url, 0, nullptr);
  ASSERT_TRUE(all);
  // The dot (0x2E) sorts before the letters, which puts the hidden entry first.
  EXPECT_EQ(names(*all).front(), ".hidden");
  EXPECT_EQ(all->size(), 5u);

  std::filesystem::create_directory(dir / "empty");
  const auto empty = files.contentsOfDirectoryAtURL(NSURL::fileURLWithPath(dir / "empty"), 0, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(NSFileManager, AFolderThatCannotBeListedIsAnErrorWithADescription) {
  TemporaryDirectory dir;
  NSError error;
  const NSURL missing = NSURL::fileURLWithPath(dir / "SystemExtensions");
  EXPECT_FALSE(NSFileManager::defaultManager().contentsOfDirectoryAtURL(missing, 0, &error));
  EXPECT_EQ(error.domain, NSCocoaErrorDomain);
  EXPECT_EQ(error.code, NSFileNoSuchFileError);
  EXPECT_EQ(error.localizedDescription, "The folder \u201CSystemExtensions\u201D doesn\u2019t exist.");

  const std::string file = dir.write("plain", "x");
  // The same error object is passed again, so the call has to replace the earlier description.
  EXPECT_FALSE(NSFileManager::defaultManager().contentsOfDirectoryAtURL(NSURL::fileURLWithPath(file), 0, &error));
  EXPECT_NE(error.localizedDescription.find("not a folder"), std::string::npos);

  if (::geteuid() != 0) {  // root reads every folder
    // With all permission bits removed the folder exists but cannot be read, and that must be told
    // apart from a folder that is missing.
    std::filesystem::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0);
    EXPECT_FALSE(
        NSFileManager::defaultManager().contentsOfDirectoryAtURL(NSURL::fileURLWithPath(dir / "locked"), 0, &error));
    EXPECT_EQ(error.code, NSFileReadNoPermissionError);
  }
}

TEST(NSFileManager, ExistenceCreationAndFolders) {
  TemporaryDirectory dir;
  auto& files = NSFileManager::defaultManager();
  const std::string path = dir / "log";
  EXPECT_FALSE(files.fileExistsAtPath(path));
  EXPECT_TRUE(files.createFileAtPath(path, ""));
  EXPECT_TRUE(files.fileExistsAtPath(path));
  EXPECT_EQ(velmo::test::readFile(path), "");
  // Creating a file does not create the folders above it.
  EXPECT_FALSE(files.createFileAtPath(dir / "no/such/folder/log", ""));

  NSError error;
  // The flag says whether missing parents may be made: x does not exist yet, so false fails and
  // true makes both x and x/y.
  EXPECT_FALSE(files.createDirectoryAtPath(dir / "x/y", false, &error));
  EXPECT_TRUE(files.createDirectoryAtPath(dir / "x/y", true, &error));
  EXPECT_TRUE(files.createDirectoryAtPath(dir / "x/y", true, &error));  // already there
  EXPECT_FALSE(files.createDirectoryAtPath(path, true, &error));        // a file is in the way
  EXPECT_FALSE(error.localizedDescription.empty());
}

TEST(NSURL, PathComponents) {
  const NSURL app = NSURL::fileURLWithPath("/opt/VelmoRoomDevice.app");
  EXPECT_EQ(app.URLByAppendingPathComponent("Contents/Library/SystemExtensions").path(),
            "/opt/VelmoRoomDevice.app/Contents/Library/SystemExtensions");
  // The slash at the end of the base and the one at the start of the component collapse into one.
  EXPECT_EQ(NSURL::fileURLWithPath("/opt/").URLByAppendingPathComponent("/x").path(), "/opt/x");
  EXPECT_EQ(NSURL::fileURLWithPath("a/b/").lastPathComponent(), "b");
  EXPECT_EQ(NSURL::fileURLWithPath("name").lastPathComponent(), "name");
  // The root has no name after its slash, so it stands as its own last component.
  EXPECT_EQ(NSURL::fileURLWithPath("/").lastPathComponent(), "/");
}

}  // namespace
