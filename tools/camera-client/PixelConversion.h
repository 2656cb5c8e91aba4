#pragma once
// Picture conversions of the camera client, as plain functions over bytes so
// that tests can check them value for value.
//
// Y'CbCr is BT.601 limited range (Y' 16-235, Cb and Cr 16-240 around 128):
// what '2vuy' carries, what Y4M players assume by default, and what the
// conversions below produce and expect. Planar 4:2:2 planes are tightly
// packed: Y' rows of `width` bytes, Cb and Cr rows of `width / 2` bytes.
// Every width must be even (one chroma pair per two pixels).

#include <cstddef>
#include <cstdint>

namespace velmo::camera {

struct YCbCr {
  std::uint8_t y = 0, cb = 0, cr = 0;
  bool operator==(const YCbCr&) const = default;
};
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Borrowed planes of one planar 4:2:2 picture.
struct Planar422 {
  std::uint8_t* y = nullptr;
  std::uint8_t* cb = nullptr;
  std::uint8_t* cr = nullptr;
};

namespace detail {
// Fixed point with 16 fractional bits; the coefficients are BT.601's scaled to
// the limited ranges (219 / 255 for luma, 224 / 255 for chroma), and each
// chroma row sums to zero so that every grey maps to exactly 128.
inline constexpr int kYr = 16829, kYg = 33039, kYb = 6416;
inline constexpr int kCbR = -9714, kCbG = -19070, kCbB = 28784;
inline constexpr int kCrR = 28784, kCrG = -24103, kCrB = -4681;

inline constexpr std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
inline constexpr std::uint8_t lumaOf(int r, int g, int b) {
  return static_cast<std::uint8_t>(16 + ((kYr * r + kYg * g + kYb * b + 32768) >> 16));
}
// Chroma of the mean of two pixels: sums in, one more bit of shift.
inline constexpr std::uint8_t cbOfPair(int r2, int g2, int b2) {
  return static_cast<std::uint8_t>(128 + ((kCbR * r2 + kCbG * g2 + kCbB * b2 + 65536) >> 17));
}
inline constexpr std::uint8_t crOfPair(int r2, int g2, int b2) {
  return static_cast<std::uint8_t>(128 + ((kCrR * r2 + kCrG * g2 + kCrB * b2 + 65536) >> 17));
}
}  // namespace detail

// One colour, for tables and tests; the picture loops use the same arithmetic.
constexpr YCbCr rgbToYCbCr(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return {detail::lumaOf(r, g, b), detail::cbOfPair(2 * r, 2 * g, 2 * b), detail::crOfPair(2 * r, 2 * g, 2 * b)};
}
constexpr Rgb yCbCrToRgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  const int c = 298 * (y - 16) + 128;
  const int d = cb - 128;
  const int e = cr - 128;
  return {detail::clampByte((c + 409 * e) >> 8), detail::clampByte((c - 100 * d - 208 * e) >> 8),
          detail::clampByte((c + 516 * d) >> 8)};
}

// '2vuy' (Cb, Y'0, Cr, Y'1 per pixel pair), rows `bytesPerRow` apart, to
// planar 4:2:2: a pure reshuffle, every byte kept.
void unpack2vuyToPlanar422(const std::uint8_t* src, std::size_t bytesPerRow, int width, int height,
                           const Planar422& out);

// 32-bit BGRA (B, G, R, X per pixel; the fourth byte is ignored) to planar
// 4:2:2, chroma from the mean colour of each pixel pair.
void bgraToPlanar422(const std::uint8_t* src, std::size_t bytesPerRow, int width, int height, const Planar422& out);

// To packed RGB (3 bytes per pixel, rows of 3 * width bytes), for PNG files.
// '2vuy' chroma applies to both pixels of its pair.
void convert2vuyToRgb(const std::uint8_t* src, std::size_t bytesPerRow, int width, int height, std::uint8_t* rgb);
void convertBgraToRgb(const std::uint8_t* src, std::size_t bytesPerRow, int width, int height, std::uint8_t* rgb);

// '32ARGB' rows (A R G B per pixel) to tightly packed 'BGRA' rows (B G R A),
// so that plug-in cards take the same conversions as the service's.
void argbToBgra(const std::uint8_t* argb, std::size_t bytesPerRow, int width, int height, std::uint8_t* bgra);

}  // namespace velmo::camera
