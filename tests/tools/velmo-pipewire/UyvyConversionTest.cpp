// The node's conversions: live frames copied exactly, status cards converted
// as the recorder converts them.

#include "tools/velmo-pipewire/UyvyConversion.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/camera-client/PixelConversion.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kWidth = 64, kHeight = 6;
constexpr std::size_t kPadding = 24;  // strides wider than the rows, as pixel buffers may have

// Repeatable bytes that differ by position and seed, so a shifted or swapped byte shows up. With
// seed 1, byte 0 is 104729 >> 3 = 13091, which keeps its low eight bits as 35.
Bytes pattern(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7919u + seed * 104729u) >> 3);
  return bytes;
}

TEST(UyvyConversion, BgraCardsMatchTheRecordersConversionPixelForPixel) {
  const std::size_t srcStride = 4 * kWidth + kPadding, dstStride = 2 * kWidth + kPadding;
  const Bytes bgra = pattern(srcStride * kHeight, 1);
  // The 0xEE fill marks bytes nobody wrote, which lets the loop below detect a write into the
  // padding.
  Bytes uyvy(dstStride * kHeight, 0xEE);
  velmo::pipewire::bgraToUyvy(bgra.data(), srcStride, kWidth, kHeight, uyvy.data(), dstStride);

  // The planar reference halves the chroma across but not down: 64 x 6 luma samples and 32 x 6 of
  // each chroma.
  Bytes y(kWidth * kHeight), cb(kWidth / 2 * kHeight), cr(kWidth / 2 * kHeight);
  velmo::camera::bgraToPlanar422(bgra.data(), srcStride, kWidth, kHeight, {y.data(), cb.data(), cr.data()});
  for (int row = 0; row < kHeight; ++row) {
    for (int pair = 0; pair < kWidth / 2; ++pair) {
      // Four bytes hold two pixels, in the order Cb, Y, Cr, Y. For row 1, pair 2 the output starts
      // at 152 + 8 = 160, the chroma index is 32 + 2 = 34 and the lumas are at 68 and 69.
      const std::uint8_t* out = &uyvy[row * dstStride + 4 * pair];
      const std::size_t c = row * (kWidth / 2) + pair;
      ASSERT_EQ(out[0], cb[c]) << "row " << row << " pair " << pair;
      ASSERT_EQ(out[1], y[row * kWidth + 2 * pair]);
      ASSERT_EQ(out[2], cr[c]);
      ASSERT_EQ(out[3], y[row * kWidth + 2 * pair + 1]);
    }
    // The padding after each row is left alone.
    for (std::size_t i = 2 * kWidth; i < dstStride; ++i) ASSERT_EQ(uyvy[row * dstStride + i], 0xEE);
  }
}

TEST(UyvyConversion, ArgbGivesTheSamePictureAsBgraOfTheSameColours) {
  const std::size_t stride = 4 * kWidth;
  const Bytes bgra = pattern(stride * kHeight, 2);
  Bytes argb(bgra.size());
  // Reverses each pixel's bytes from B, G, R, A to A, R, G, B. Alpha becomes 0xFF here while the
  // BGRA side keeps its pattern byte, so the results match only if alpha has no effect on the
  // conversion.
  for (std::size_t p = 0; p < bgra.size(); p += 4) {
    argb[p] = 0xFF;
    argb[p + 1] = bgra[p + 2];
    argb[p + 2] = bgra[p + 1];
    argb[p + 3] = bgra[p];
  }
  Bytes fromBgra(2 * kWidth * kHeight), fromArgb(2 * kWidth * kHeight);
  velmo::pipewire::bgraToUyvy(bgra.data(), stride, kWidth, kHeight, fromBgra.data(), 2 * kWidth);
  velmo::pipewire::argbToUyvy(argb.data(), stride, kWidth, kHeight, fromArgb.data(), 2 * kWidth);
  EXPECT_EQ(fromArgb, fromBgra);
}

TEST(UyvyConversion, TheCardsBlackAndWhiteAreLimitedRangeWithNeutralChroma) {
  struct Case {
    std::uint8_t value;
    std::uint8_t luma;
  };
  for (const Case c : {Case{0, 16}, Case{255, 235}}) {
    // Two pixels in one row are the smallest picture that fills a whole UYVY group, so eight bytes
    // in give four bytes out.
    const Bytes bgra(4 * 2, c.value);
    Bytes uyvy(4);
    velmo::pipewire::bgraToUyvy(bgra.data(), 8, 2, 1, uyvy.data(), 4);
    EXPECT_EQ(uyvy, (Bytes{128, c.luma, 128, c.luma})) << "grey level " << int(c.value);
  }
}

TEST(UyvyConversion, LiveFramesAreCopiedExactlyAcrossStrides) {
  // Without padding both strides are 128 bytes. With it the source has 152 and the destination
  // 176, so copying the picture as one block would misplace every row after the first.
  for (const std::size_t padding : {std::size_t{0}, kPadding}) {
    const std::size_t srcStride = 2 * kWidth + padding, dstStride = 2 * kWidth + 2 * padding;
    const Bytes src = pattern(srcStride * kHeight, 3);
    Bytes dst(dstStride * kHeight, 0xEE);
    velmo::pipewire::copyUyvy(src.data(), srcStride, kWidth, kHeight, dst.data(), dstStride);
    for (int row = 0; row < kHeight; ++row) {
      EXPECT_TRUE(std::equal(src.begin() + row * srcStride, src.begin() + row * srcStride + 2 * kWidth,
                             dst.begin() + row * dstStride))
          << "row " << row << ", padding " << padding;
      // Only the bytes between the row's end and the next row are checked; with no padding the
      // range is empty and the check passes.
      EXPECT_TRUE(std::all_of(dst.begin() + row * dstStride + 2 * kWidth, dst.begin() + (row + 1) * dstStride,
                              [](std::uint8_t b) { return b == 0xEE; }));
    }
  }
}

}  // namespace
