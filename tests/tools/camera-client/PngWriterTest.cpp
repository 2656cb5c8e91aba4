// The PNG writer, read back with libpng.

#include "tools/camera-client/PngWriter.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

namespace velmo::camera {
namespace {

// The tests here write only below a directory made in SetUp and removed with its contents in
// TearDown, so a file found there comes from the running test.
class PngWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/velmo-png-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PngWriterTest, WrittenPictureReadsBackWithItsSizeAndPixels) {
  constexpr int kW = 5, kH = 3;
  // 3 * 5 + 4 gives 19 bytes from one row to the next, of which 15 are pixels. The other 4 keep
  // the 0xEE fill, so a writer that ignored the stride would mix filler into the picture.
  constexpr std::size_t kRow = 3 * kW + 4;  // padded rows
  std::vector<std::uint8_t> rgb(kRow * kH, 0xEE);
  for (int y = 0; y < kH; ++y) {
    // The rows hold 0 to 14, 17 to 31 and 34 to 48, so no value repeats and a shifted or swapped
    // byte shows.
    for (int x = 0; x < 3 * kW; ++x) rgb[kRow * y + x] = static_cast<std::uint8_t>(17 * y + x);
  }
  const std::string path = dir_ + "/p.png";
  std::string error;
  ASSERT_TRUE(PngWriter::writeRgb(path, kW, kH, rgb.data(), kRow, &error)) << error;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
  EXPECT_EQ(image.width, static_cast<png_uint_32>(kW));
  EXPECT_EQ(image.height, static_cast<png_uint_32>(kH));
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_COLOR, PNG_FORMAT_FLAG_COLOR);
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  // The checks on the stored format must come before this overwrite. PNG_IMAGE_SIZE depends on the
  // new value: 5 * 3 * 3 = 45 bytes.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < 3 * kW; ++x) {
      ASSERT_EQ(back[3 * kW * y + x], rgb[kRow * y + x]) << "row " << y << " byte " << x;
    }
  }
}

TEST_F(PngWriterTest, FailuresSayWhyAndLeaveNoFile) {
  std::vector<std::uint8_t> rgb(12);
  std::string error;
  EXPECT_FALSE(PngWriter::writeRgb(dir_ + "/no/such/p.png", 2, 2, rgb.data(), 6, &error));
  EXPECT_NE(error.find(dir_ + "/no/such/p.png"), std::string::npos) << error;
  // Two RGB pixels need 6 bytes, so a stride of 5 is one too short.
  EXPECT_FALSE(PngWriter::writeRgb(dir_ + "/bad.png", 2, 2, rgb.data(), 5, &error));
  EXPECT_EQ(error, "cannot write a 2x2 picture");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bad.png"));
}

}  // namespace
}  // namespace velmo::camera
