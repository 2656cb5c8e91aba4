/*
 * Converts pictures row by row between packed and planar layouts, with the colour arithmetic taken
 * from the header. Input rows are found through bytesPerRow, so padding at their ends is skipped,
 * while output rows are written without gaps. The caller provides output buffers large enough for
 * the whole picture, and they must not overlap the input. No size is checked here.
 */
#include "tools/camera-client/PixelConversion.h"

namespace velmo::camera {

void unpack2vuyToPlanar422(const std::uint8_t* src, std::size_t bytesPerRow, int width, int height,
                           const Planar422& out) {
  const std::size_t pairs = static_cast<std::size_t>(width) / 2;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* __restrict in = src + static_cast<std::size_t>(row) * bytesPerRow;
    std::uint8_t* __restrict y = out.y + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
    std::uint8_t* __restrict cb = out.cb + static_cast<std::size_t>(row) * pairs;
    std::uint8_t* __restrict cr = out.cr + static_cast<std::size_t>(row) * pairs;
    for (std::size_t i = 0; i < pairs; ++i) {
      cb[i] = in[4 * i];
      y[2 * i] = in[4 * i + 1];
      cr[i] = in[4 * i + 2];
      y[2 * i + 1] = in[4 * i + 3];
    }
  }
}

// Each pixel keeps its own luma, while the pair shares one chroma sample. A red pixel (255, 0, 0)
// beside a black one gives luma 81 and 16, Cb 109 and Cr 184.
void bgraToPlanar422(const std::uint8_t* src, std::size_t bytesPerRow, int width, int height, const Planar422& out) {
  using namespace detail;
  const std::size_t pairs = static_cast<std::size_t>(width) / 2;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* __restrict in = src + static_cast<std::size_t>(row) * bytesPerRow;
    std::uint8_t* __restrict y = out.y + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
    std::uint8_t* __restrict cb = out.cb + static_cast<std::size_t>(row) * pairs;
    std::uint8_t* __restrict cr = out.cr + static_cast<std::size_t>(row) * pairs;
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::uint8_t* p = in + 8 * i;
      const int b0 = p[0], g0 = p[1], r0 = p[2];
      const int b1 = p[4], g1 = p[5], r1 = p[6];
      y[2 * i] = lumaOf(r0, g0, b0);
      y[2 * i + 1] = lumaOf(r1, g1, b1);
      // Passes sums rather than means: the halving is part of the 17-bit shift, so the result is
      // rounded only once.
      cb[i] = cbOfPair(r0 + r1, g0 + g1, b0 + b1);
      cr[i] = crOfPair(r0 + r1, g0 + g1, b0 + b1);
    }
  }
}

// Undoes the limited range and clamps, since rounding can leave 0 to 255: Y' 81, Cb 90, Cr 240
// gives blue -1 before the clamp and ends as (255, 0, 0).
void convert2vuyToRgb(const std::uint8_t* src, std::size_t bytesPerRow, int width, int height, std::uint8_t* rgb) {
  const std::size_t pairs = static_cast<std::size_t>(width) / 2;
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* __restrict in = src + static_cast<std::size_t>(row) * bytesPerRow;
    std::uint8_t* __restrict o = rgb + static_cast<std::size_t>(row) * 3 * static_cast<std::size_t>(width);
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::uint8_t cb = in[4 * i], cr = in[4 * i + 2];
      const Rgb a = yCbCrToRgb(in[4 * i + 1], cb, cr);
      const Rgb b = yCbCrToRgb(in[4 * i + 3], cb, cr);
      o[6 * i] = a.r;
      o[6 * i + 1] = a.g;
      o[6 * i + 2] = a.b;
      o[6 * i + 3] = b.r;
      o[6 * i + 4] = b.g;
      o[6 * i + 5] = b.b;
    }
  }
}

void convertBgraToRgb(const std::uint8_t* src, std::size_t bytesPerRow, int width, int height, std::uint8_t* rgb) {
  const std::size_t w = static_cast<std::size_t>(width);
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* __restrict in = src + static_cast<std::size_t>(row) * bytesPerRow;
    std::uint8_t* __restrict o = rgb + static_cast<std::size_t>(row) * 3 * w;
    for (std::size_t i = 0; i < w; ++i) {
      o[3 * i] = in[4 * i + 2];
      o[3 * i + 1] = in[4 * i + 1];
      o[3 * i + 2] = in[4 * i];
    }
  }
}

// Reverses the four bytes of each pixel and keeps alpha. The input pointer is set anew for each
// row to skip padding; the output pointer just runs on.
void argbToBgra(const std::uint8_t* argb, std::size_t bytesPerRow, int width, int height, std::uint8_t* bgra) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = argb + static_cast<std::size_t>(y) * bytesPerRow;
    for (int x = 0; x < width; ++x, in += 4, bgra += 4) {
      bgra[0] = in[3];
      bgra[1] = in[2];
      bgra[2] = in[1];
      bgra[3] = in[0];
    }
  }
}

}  // namespace velmo::camera
