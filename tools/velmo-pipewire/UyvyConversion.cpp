/*
 * Writes pictures as UYVY rows, either by copying rows already in that layout or by computing luma
 * and chroma from four-byte pixels. The two converters share one template and differ only in where
 * red, green and blue sit. Where a destination row is longer than the picture, the bytes after it
 * stay untouched.
 */
#include "tools/velmo-pipewire/UyvyConversion.h"

#include <cstring>

#include "tools/camera-client/PixelConversion.h"

namespace velmo::pipewire {

namespace {

// Byte positions of red, green and blue within a 4-byte pixel.
template <int R, int G, int B>
void fourBytesToUyvy(const std::uint8_t* src, std::size_t srcStride, int width, int height, std::uint8_t* dst,
                     std::size_t dstStride) {
  using namespace camera::detail;
  // The division rounds down, so the even width is a precondition: 1279 would give 639 pairs and
  // cover 1278 pixels.
  const std::size_t pairs = static_cast<std::size_t>(width) / 2;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* __restrict in = src + static_cast<std::size_t>(row) * srcStride;
    std::uint8_t* __restrict out = dst + static_cast<std::size_t>(row) * dstStride;
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::uint8_t* p = in + 8 * i;
      const int r0 = p[R], g0 = p[G], b0 = p[B];
      const int r1 = p[4 + R], g1 = p[4 + G], b1 = p[4 + B];
      // Chroma gets the sums of both pixels, up to 510 per colour, not their means; luma is taken
      // per pixel.
      out[4 * i] = cbOfPair(r0 + r1, g0 + g1, b0 + b1);
      out[4 * i + 1] = lumaOf(r0, g0, b0);
      out[4 * i + 2] = crOfPair(r0 + r1, g0 + g1, b0 + b1);
      out[4 * i + 3] = lumaOf(r1, g1, b1);
    }
  }
}

}  // namespace

void copyUyvy(const std::uint8_t* src, std::size_t srcStride, int width, int height, std::uint8_t* dst,
              std::size_t dstStride) {
  const std::size_t rowBytes = 2 * static_cast<std::size_t>(width);
  // With no padding on either side the rows form one block, which a single copy moves.
  if (srcStride == rowBytes && dstStride == rowBytes) {
    std::memcpy(dst, src, rowBytes * static_cast<std::size_t>(height));
    return;
  }
  for (int row = 0; row < height; ++row) {
    std::memcpy(dst + static_cast<std::size_t>(row) * dstStride, src + static_cast<std::size_t>(row) * srcStride,
                rowBytes);
  }
}

void bgraToUyvy(const std::uint8_t* src, std::size_t srcStride, int width, int height, std::uint8_t* dst,
                std::size_t dstStride) {
  // Blue comes first in memory and red third; byte 3 is not read.
  fourBytesToUyvy<2, 1, 0>(src, srcStride, width, height, dst, dstStride);
}

void argbToUyvy(const std::uint8_t* src, std::size_t srcStride, int width, int height, std::uint8_t* dst,
                std::size_t dstStride) {
  fourBytesToUyvy<1, 2, 3>(src, srcStride, width, height, dst, dstStride);
}

}  // namespace velmo::pipewire
