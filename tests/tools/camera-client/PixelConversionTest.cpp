// The camera client's picture conversions, value for value.

#include "tools/camera-client/PixelConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velmo::camera {
namespace {

TEST(PixelConversionTest, Unpacking2vuyMovesEveryByteToItsPlaneAndSkipsRowPadding) {
  // 4 x 2 pixels, rows padded to 12 bytes with 0xEE that must not leak.
  const std::vector<std::uint8_t> src = {
      0x10, 0x11, 0x12, 0x13, 0x20, 0x21, 0x22, 0x23, 0xEE, 0xEE, 0xEE, 0xEE,  //
      0x30, 0x31, 0x32, 0x33, 0x40, 0x41, 0x42, 0x43, 0xEE, 0xEE, 0xEE, 0xEE,
  };
  std::vector<std::uint8_t> planes(16, 0);
  unpack2vuyToPlanar422(src.data(), 12, 4, 2, {planes.data(), planes.data() + 8, planes.data() + 12});
  const std::vector<std::uint8_t> expected = {
      0x11, 0x13, 0x21, 0x23, 0x31, 0x33, 0x41, 0x43,  // Y'
      0x10, 0x20, 0x30, 0x40,                          // Cb
      0x12, 0x22, 0x32, 0x42,                          // Cr
  };
  EXPECT_EQ(planes, expected);
}

struct ColourCase {
  const char* name;
  std::uint8_t r, g, b;
  YCbCr ycbcr;  // BT.601 limited range, rounded
};

// Reference values: Y' = 16 + 219 * E'Y, Cb/Cr = 128 + 224 * E'Pb/Pr, rounded.
const ColourCase kColours[] = {
    {"black", 0, 0, 0, {16, 128, 128}},       {"white", 255, 255, 255, {235, 128, 128}},
    {"grey", 128, 128, 128, {126, 128, 128}}, {"red", 255, 0, 0, {81, 90, 240}},
    {"green", 0, 255, 0, {145, 54, 34}},      {"blue", 0, 0, 255, {41, 240, 110}},
};

TEST(PixelConversionTest, BgraColoursBecomeLimitedRangeYCbCr) {
  for (const auto& c : kColours) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rgbToYCbCr(c.r, c.g, c.b), c.ycbcr);
    // The same colour as a two-pixel BGRA picture, alpha byte varied: it is ignored.
    const std::uint8_t src[8] = {c.b, c.g, c.r, 0x00, c.b, c.g, c.r, 0xFF};
    std::uint8_t planes[4] = {};
    bgraToPlanar422(src, 8, 2, 1, {planes, planes + 2, planes + 3});
    EXPECT_EQ(planes[0], c.ycbcr.y);
    EXPECT_EQ(planes[1], c.ycbcr.y);
    EXPECT_EQ(planes[2], c.ycbcr.cb);
    EXPECT_EQ(planes[3], c.ycbcr.cr);
  }
}

TEST(PixelConversionTest, BgraChromaIsThatOfEachPairsMeanColour) {
  // Pairs: black + white (mean grey), red + blue (mean purple 127.5, 0, 127.5).
  const std::uint8_t src[16] = {0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 0, 255, 0, 0, 0};
  std::uint8_t planes[8] = {};
  bgraToPlanar422(src, 16, 4, 1, {planes, planes + 4, planes + 6});
  EXPECT_EQ(planes[0], 16);
  EXPECT_EQ(planes[1], 235);
  EXPECT_EQ(planes[2], 81);
  EXPECT_EQ(planes[3], 41);
  EXPECT_EQ(planes[4], 128);  // Cb of grey
  EXPECT_EQ(planes[6], 128);  // Cr of grey
  // Purple: Cb = 128 + (-37.797 + 112) / 2 = 165.1, Cr = 128 + (112 - 18.214) / 2 = 174.9.
  EXPECT_EQ(planes[5], 165);
  EXPECT_EQ(planes[7], 175);
}

TEST(PixelConversionTest, EveryColourIsWithinRoundingOfTheExactFormula) {
  int worst = 0;
  for (int r = 0; r <= 255; r += 15) {
    for (int g = 0; g <= 255; g += 15) {
      for (int b = 0; b <= 255; b += 15) {
        const double y = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
        const double cb = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
        const double cr = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
        const YCbCr got =
            rgbToYCbCr(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b));
        for (double diff : {got.y - y, got.cb - cb, got.cr - cr}) {
          worst = std::max(worst, static_cast<int>(std::lround(std::fabs(diff) * 100)));
        }
      }
    }
  }
  // At most half a step off (plus fixed-point slack): correctly rounded.
  EXPECT_LE(worst, 51);
}

struct RgbCase {
  const char* name;
  YCbCr ycbcr;
  Rgb rgb;
};

TEST(PixelConversionTest, KnownYCbCrColoursBecomeRgb) {
  const RgbCase cases[] = {
      {"black", {16, 128, 128}, {0, 0, 0}},
      {"white", {235, 128, 128}, {255, 255, 255}},
      {"grey", {126, 128, 128}, {128, 128, 128}},
      {"red", {81, 90, 240}, {255, 0, 0}},
      {"below black clamps", {0, 128, 128}, {0, 0, 0}},
      {"above white clamps", {255, 128, 128}, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(yCbCrToRgb(c.ycbcr.y, c.ycbcr.cb, c.ycbcr.cr), c.rgb);
  }
}

TEST(PixelConversionTest, RoundTripThroughYCbCrStaysClose) {
  for (const auto& c : kColours) {
    SCOPED_TRACE(c.name);
    const Rgb back = yCbCrToRgb(c.ycbcr.y, c.ycbcr.cb, c.ycbcr.cr);
    EXPECT_NEAR(back.r, c.r, 2);
    EXPECT_NEAR(back.g, c.g, 2);
    EXPECT_NEAR(back.b, c.b, 2);
  }
}

TEST(PixelConversionTest, Picture2vuyToRgbSharesChromaWithinAPairAndHonoursRowPadding) {
  // Row 0: a red pair (Y' 81, 81) then a pair of black and white sharing neutral chroma.
  // Row 1: grey pair and white pair. Rows padded to 10 bytes.
  const std::vector<std::uint8_t> src = {
      90,  81,  240, 81,  128, 16,  128, 235, 0xEE, 0xEE,  //
      128, 126, 128, 126, 128, 235, 128, 235, 0xEE, 0xEE,
  };
  std::vector<std::uint8_t> rgb(4 * 2 * 3, 0x55);
  convert2vuyToRgb(src.data(), 10, 4, 2, rgb.data());
  const std::vector<std::uint8_t> expected = {
      255, 0,   0,   255, 0,   0,   0,   0,   0,   255, 255, 255,  //
      128, 128, 128, 128, 128, 128, 255, 255, 255, 255, 255, 255,
  };
  EXPECT_EQ(rgb, expected);
}

TEST(PixelConversionTest, BgraToRgbReordersAndDropsTheFourthByte) {
  const std::vector<std::uint8_t> src = {1, 2,  3,  4,  5,  6,  7,  8,  0xEE, 0xEE, 0xEE, 0xEE,  //
                                         9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE};
  std::vector<std::uint8_t> rgb(2 * 2 * 3);
  convertBgraToRgb(src.data(), 12, 2, 2, rgb.data());
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13}));
}

}  // namespace
}  // namespace velmo::camera
