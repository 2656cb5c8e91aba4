// The Y4M writer: header line, frame layout, failures.

#include "tools/velmo-camera/Y4mWriter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmo::camera {
namespace {

// Reads in binary mode so the bytes come back unchanged. A file that cannot be opened gives an
// empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a new directory of its own and removes it with its contents afterwards.
class Y4mWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X's in place
    // with the name it chose.
    char pattern[] = "/tmp/velmo-y4m-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Y4mWriterTest, HeaderNamesSizeRateAndPlanar422) {
  // F is the rate as a fraction, Ip means progressive, A1:1 square pixels and C422 planar 4:2:2.
  EXPECT_EQ(Y4mWriter::header(1280, 720, {60, 1}), "YUV4MPEG2 W1280 H720 F60:1 Ip A1:1 C422\n");
  EXPECT_EQ(Y4mWriter::header(2, 4, {30000, 1001}), "YUV4MPEG2 W2 H4 F30000:1001 Ip A1:1 C422\n");
}

TEST_F(Y4mWriterTest, RateComesFromTheFrameDurationReduced) {
  struct Case {
    std::int64_t value;
    std::int32_t timescale;
    std::uint32_t num, den;
  };
  // The rate is timescale over value in lowest terms: 120 / 2 becomes 60:1, while 30000 / 1001 has
  // no common factor and stays. A zero or negative duration, or a zero timescale, falls back to
  // 60:1.
  const Case cases[] = {{1, 60, 60, 1}, {2, 120, 60, 1}, {1001, 30000, 30000, 1001}, {1, 30, 30, 1}, {0, 60, 60, 1},
                        {1, 0, 60, 1},  {-1, 60, 60, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.timescale));
    const auto rate = Y4mWriter::rateForFrameDuration(c.value, c.timescale);
    EXPECT_EQ(rate.numerator, c.num);
    EXPECT_EQ(rate.denominator, c.den);
  }
}

TEST_F(Y4mWriterTest, EachFrameIsAMarkerAndThePlanesInOrder) {
  const std::string path = dir_ + "/two.y4m";
  std::string error;
  auto writer = Y4mWriter::create(path, 4, 2, {60, 1}, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_EQ(writer->frameBytes(), 16u);  // 8 Y', 4 Cb, 4 Cr
  std::vector<std::uint8_t> first(16), second(16);
  // The two frames share no byte value (0 to 15, then 0xA0 to 0xAF), so swapped frames or planes
  // show up in the comparison.
  for (std::size_t i = 0; i < 16; ++i) {
    first[i] = static_cast<std::uint8_t>(i);
    second[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  ASSERT_TRUE(writer->writeFrame(first, &error)) << error;
  ASSERT_TRUE(writer->writeFrame(second, &error)) << error;
  EXPECT_EQ(writer->framesWritten(), 2u);
  // The file is read back only after this, since written bytes may still be buffered until then.
  ASSERT_TRUE(writer->finish(&error)) << error;

  std::string expected = "YUV4MPEG2 W4 H2 F60:1 Ip A1:1 C422\n";
  expected.append("FRAME\n").append(first.begin(), first.end());
  expected.append("FRAME\n").append(second.begin(), second.end());
  EXPECT_EQ(readFile(path), expected);
}

TEST_F(Y4mWriterTest, FramesOfTheWrongSizeAndWritesAfterFinishAreRefused) {
  std::string error;
  auto writer = Y4mWriter::create(dir_ + "/x.y4m", 4, 2, {60, 1}, &error);
  ASSERT_TRUE(writer);
  // One byte short of the 16 that a 4 x 2 frame takes.
  std::vector<std::uint8_t> shortFrame(15);
  EXPECT_FALSE(writer->writeFrame(shortFrame, &error));
  EXPECT_EQ(error, "a frame of 15 bytes, not 16");
  EXPECT_EQ(writer->framesWritten(), 0u);
  ASSERT_TRUE(writer->finish(&error));
  // This one has the right size, so only the finished state can be the reason for the refusal.
  std::vector<std::uint8_t> frame(16);
  EXPECT_FALSE(writer->writeFrame(frame, &error));
  // Neither refused frame left anything in the file, not even its FRAME marker.
  EXPECT_EQ(readFile(dir_ + "/x.y4m"), "YUV4MPEG2 W4 H2 F60:1 Ip A1:1 C422\n");
}

TEST_F(Y4mWriterTest, OddWidthsAndUnwritablePathsAreRefusedWithAReason) {
  std::string error;
  // In 4:2:2 two neighbouring pixels share one Cb and one Cr, so an odd width would leave a pixel
  // without a partner. The check comes before the file is created, as the next lines show.
  EXPECT_FALSE(Y4mWriter::create(dir_ + "/odd.y4m", 3, 2, {60, 1}, &error));
  EXPECT_EQ(error, "cannot write a 3x2 picture as 4:2:2 (the width must be even)");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/odd.y4m"));
  // The writer does not create missing parent directories; the system's reason ends up in the
  // message.
  EXPECT_FALSE(Y4mWriter::create(dir_ + "/missing/out.y4m", 4, 2, {60, 1}, &error));
  EXPECT_EQ(error, "cannot create " + dir_ + "/missing/out.y4m: No such file or directory");
}

TEST_F(Y4mWriterTest, AFullDiskIsReportedNotLost) {
  // On Linux this device can be opened, but writes to it fail with "No space left on device".
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  std::string error;
  auto writer = Y4mWriter::create("/dev/full", 1280, 720, {60, 1}, &error);
  ASSERT_TRUE(writer) << error;  // the header still sits in the buffer
  std::vector<std::uint8_t> frame(writer->frameBytes());
  const bool written = writer->writeFrame(frame, &error);
  // Buffering decides which of the two calls meets the error, so the test only demands that they
  // do not both succeed. Finishing after a failed write must also leave the reason in the error
  // text.
  const bool finished = writer->finish(&error);
  EXPECT_FALSE(written && finished);
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
}

}  // namespace
}  // namespace velmo::camera
