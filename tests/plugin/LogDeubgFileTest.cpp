// The debug log: the switch file in ~/Velmo turns a stream start's log into
// a dated file whose first line is the start's owner line. The start also
// tries the sender's port, so this runs in a private network namespace.

#include "plugin/LogDeubgFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "plugin/Stream/Stream.h"

namespace fs = std::filesystem;

namespace {

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    home = pattern;
    const char* old = getenv("HOME");
    oldHome = old ? old : "";
    setenv("HOME", home.c_str(), 1);
    savedStderr = dup(STDERR_FILENO);
  }
  void TearDown() override {
    fflush(stderr);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }
  std::vector<fs::path> logFiles() const {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(home / "Velmo", error)) {
      if (entry.path().filename().string().rfind("VelmoVirtualDriverFile", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }

  fs::path home;
  std::string oldHome;
  int savedStderr = -1;
};

TEST_F(DebugLog, TheSwitchIsAnythingAtItsPath) {
  EXPECT_FALSE(LogDeubgFile::switchFileExists());  // no folder
  fs::create_directories(home / "Velmo");
  EXPECT_FALSE(LogDeubgFile::switchFileExists());
  std::ofstream(home / "Velmo" / "logenable.txt");  // empty
  EXPECT_TRUE(LogDeubgFile::switchFileExists());
  fs::remove(home / "Velmo" / "logenable.txt");
  fs::create_directories(home / "Velmo" / "logenable.txt");  // a folder
  EXPECT_TRUE(LogDeubgFile::switchFileExists());
}

TEST_F(DebugLog, TheDateIsUTCInThePluginsPattern) {
  const std::string date = LogDeubgFile::getCurrentDateString();
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4,}-\d\d-\d\d (1?\d|2[0-3]):[1-5]?\d:[0-5]\d)"))) << date;
}

TEST_F(DebugLog, AStartWithTheSwitchWritesTheOwnerLineFirstInADatedFile) {
  fs::create_directories(home / "Velmo");
  std::ofstream(home / "Velmo" / "logenable.txt") << "anything";
  auto stream = Stream::init();
  stream->startNetworkService();
  stream->stopNetworkService();
  const auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(VelmoVirtualDriverFile\d{4,}-\d\d-\d\d \d{1,2}:\d{1,2}:\d\d\.log)")))
      << files[0];
  std::ifstream in(files[0]);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find("DrexVideoData: Here ownername is (null) and owner process id is (null)"), std::string::npos)
      << first;
}

TEST_F(DebugLog, WithoutTheSwitchOrWithAnUnopenableFileStandardErrorStays) {
  auto stream = Stream::init();
  stream->startNetworkService();
  stream->stopNetworkService();
  EXPECT_TRUE(logFiles().empty());
  // A home whose path is not plain ASCII gives no C string to open: skipped.
  const fs::path accented = home / "Z\xc3\xbcrich";
  fs::create_directories(accented / "Velmo" / "logenable.txt");
  setenv("HOME", accented.c_str(), 1);
  EXPECT_TRUE(LogDeubgFile::switchFileExists());
  EXPECT_FALSE(LogDeubgFile::redirectNSLogToFile());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(accented / "Velmo")) ++entries;
  EXPECT_EQ(entries, 1u);  // the switch only
}

}  // namespace
