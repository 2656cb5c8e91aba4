#include "host/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/host/HostFixture.h"

namespace {

using velmo::test::readFile;

class LogTest : public velmo::test::HostFixture {
 protected:
  // The numbers 120 and 9 show up in no expected record; a record holds the stamp, the tag, the
  // file name, the function and the message.
  void write(const std::string& message, const std::string& file = "/src/host/Helper/DriverInstaller.swift") {
    Log::writeLogToFile(message, "[‼️]", file, 120, 9, "request(_:didFailWithError:)");
  }
  std::shared_ptr<os::OutputCapture> errors = std::make_shared<os::OutputCapture>(os::standardError());
};

// yyyy-MM-dd HH:mm:ss.SSS, the format's blank and the separator's.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  )";

TEST_F(LogTest, TheFirstRecordMakesTheFileAndHoldsItAlone) {
  write("VelmoQuill X: request failed: nope");
  EXPECT_EQ(out.text(), "File created successfully.\n" + logFile() + "\n\n");
  const std::string contents = readFile(logFile());
  EXPECT_TRUE(std::regex_match(
      contents,
      std::regex(
          kStamp +
          R"(\[‼️\]\[DriverInstaller\.swift\] request\(_:didFailWithError:\) -> VelmoQuill X: request failed: nope)")))
      << contents;
  EXPECT_EQ(errors->text(), "");
}

TEST_F(LogTest, LaterRecordsFollowOneLineFeedAndTheFormerTextIsPrinted) {
  write("first");
  const std::string first = readFile(logFile());
  out.clear();
  write("second", "DriverInstaller.swift");
  EXPECT_EQ(out.text(), first + "\n") << "the former contents, and no creation lines";
  const std::string contents = readFile(logFile());
  ASSERT_EQ(contents.substr(0, first.size() + 1), first + "\n");
  EXPECT_TRUE(std::regex_match(
      contents.substr(first.size() + 1),
      std::regex(kStamp + R"(\[‼️\]\[DriverInstaller\.swift\] request\(_:didFailWithError:\) -> second)")));
}

TEST_F(LogTest, AnEmptyFileGetsTheRecordWithoutALeadingLineFeed) {
  dir.write("home/VelmoQuillLogs", "");
  write("only");
  EXPECT_EQ(out.text(), "\n") << "no creation lines; the empty former text";
  const std::string contents = readFile(logFile());
  EXPECT_NE(contents.front(), '\n');
  EXPECT_EQ(contents.substr(contents.size() - 8), " -> only");
}

TEST_F(LogTest, AFileThatIsNotUtf8IsLeftAsItIsAndTheLossReported) {
  // Three kinds of bad text: bytes that occur nowhere in UTF-8, a three-byte character cut after
  // its second byte, and an overlong form of the slash, which a strict decoder also has to refuse.
  for (const std::string& bad : {std::string("ok\xff\xfe"), std::string("cut \xe2\x82"), std::string("\xc0\xaf")}) {
    const std::string path = dir.write("home/VelmoQuillLogs", bad);
    errors->clear();
    write("lost");
    EXPECT_EQ(readFile(path), bad);
    EXPECT_NE(errors->text().find("not UTF-8"), std::string::npos) << errors->text();
    EXPECT_NE(errors->text().find("lost"), std::string::npos);
  }
}

TEST_F(LogTest, ALogPathThatCannotBeOpenedIsReported) {
  std::filesystem::create_directories(logFile());  // a folder where the file belongs
  write("lost");
  EXPECT_EQ(out.text(), "") << "it exists, so nothing is created";
  EXPECT_TRUE(std::filesystem::is_directory(logFile()));
  EXPECT_NE(errors->text().find("cannot open " + logFile()), std::string::npos) << errors->text();
  EXPECT_NE(errors->text().find("the record is lost"), std::string::npos);
}

TEST_F(LogTest, AnUnreadableFileIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = dir.write("home/VelmoQuillLogs", "old");
  ::chmod(path.c_str(), 0);
  write("lost");
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(readFile(path), "old");
  EXPECT_NE(errors->text().find("the record is lost"), std::string::npos) << errors->text();
}

TEST_F(LogTest, AFileThatCannotBeMadeIsReportedOnStandardOutput) {
  std::filesystem::remove_all(dir / "home");  // no home folder to make it in
  write("lost");
  EXPECT_EQ(out.text(), "File not created.\n");
  EXPECT_FALSE(std::filesystem::exists(logFile()));
  EXPECT_NE(errors->text().find("the record is lost"), std::string::npos);
}

TEST_F(LogTest, TheSourceFileIsTheTextAfterTheLastSlash) {
  const struct {
    const char* path;
    const char* shown;
  } cases[] = {{"/a/b/Installer.swift", "[Installer.swift]"}, {"Plain.swift", "[Plain.swift]"}, {"/a/b/", "[]"}};
  for (const auto& c : cases) {
    // With the old file gone, each case searches a file that holds its own record alone.
    std::filesystem::remove(logFile());
    write("m", c.path);
    EXPECT_NE(readFile(logFile()).find(std::string("  [‼️]") + c.shown + " request(_:didFailWithError:) -> m"),
              std::string::npos)
        << c.path;
  }
}

TEST_F(LogTest, AnyPrintableMessage) {
  Log::writeLogToFile(42, "[i]", "f", 1, 1, "g");
  const std::string contents = readFile(logFile());
  // The tail is 16 characters long: two blanks after the stamp, both tags, the function, the arrow
  // and 42. The message is an int here, so the parameter is not tied to strings.
  EXPECT_EQ(contents.substr(contents.size() - 16), "  [i][f] g -> 42");
}

}  // namespace
