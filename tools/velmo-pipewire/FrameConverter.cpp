/*
 * Turns 1280 x 720 UYVY frames into one fixed mode: the same size, 640 x 360, or 640 x 480 cut
 * from the centre, as packed 4:2:2, 4:2:0 planes or JPEG. create() settles the scale and makes the
 * JPEG parts; convert() checks its arguments and runs toPlanes(), for JPEG by way of toJpeg(),
 * which then compresses the planes. Same-size frames take one loop per format. Scaled ones go row
 * by row: sumRows() adds weighted source rows into 16-bit sums, and across() combines neighbouring
 * sums and divides just once. The working buffers belong to the converter, so calls on one
 * converter must not overlap.
 */
#include "tools/velmo-pipewire/FrameConverter.h"

#include <turbojpeg.h>

#include <array>
#include <cstring>

namespace velmo::pipewire {

namespace {

// 2560 bytes: UYVY takes two a pixel. Also the row step of same-size packed output, which has no
// padding, while source rows may be longer.
constexpr std::size_t kSourceRowBytes = 2 * kCameraWidth;

// Rounds to the nearest, halves up: with Total 4, a sum of 10 gives (10 + 2) / 4 = 3. The weights
// behind the sum must add up to Total, which also keeps the result within a byte: 9 * 255 gives
// 2299 / 9 = 255.
template <int Total>
inline std::uint8_t meanOf(unsigned sum) {
  return static_cast<std::uint8_t>((sum + Total / 2) / Total);
}

// The source rows one output row is made of, and their weights.
struct RowPlan {
  // Only the first `count` entries mean anything.
  std::array<std::size_t, 4> rows{};
  std::array<std::uint16_t, 4> weights{};
  int count = 0;
};

// Weighted sums down the plan's rows, Y' and chroma apart: `pairs` pixel
// pairs from byte `firstByte` of each row.
struct RowSums {
  // Sixteen bits are ample: a plan's weights add up to 4 at most, so a sum reaches 4 * 255 = 1020.
  // The three arrays must not overlap, as sumDown() writes them through __restrict pointers.
  std::uint16_t* luma;  // 2 * pairs
  std::uint16_t* cb;    // pairs
  std::uint16_t* cr;    // pairs
};

// Count is a template argument so that the inner loop has a fixed length. Four source bytes hold
// one pixel pair: Cb, the first Y', Cr, the second Y'. Without luma, out.luma is left as it was.
// Rows of 100 and 40 weighted 2 and 1 give a sum of 240, still to be divided.
template <int Count>
void sumDown(const std::uint8_t* const* rows, const std::uint16_t* weights, std::size_t pairs, const RowSums& out,
             bool withLuma) {
  std::uint16_t* __restrict luma = out.luma;
  std::uint16_t* __restrict cb = out.cb;
  std::uint16_t* __restrict cr = out.cr;
  if (withLuma) {
    for (std::size_t p = 0; p < pairs; ++p) {
      unsigned u = 0, y0 = 0, v = 0, y1 = 0;
      for (int r = 0; r < Count; ++r) {
        const std::uint8_t* q = rows[r] + 4 * p;
        u += weights[r] * q[0];
        y0 += weights[r] * q[1];
        v += weights[r] * q[2];
        y1 += weights[r] * q[3];
      }
      cb[p] = static_cast<std::uint16_t>(u);
      luma[2 * p] = static_cast<std::uint16_t>(y0);
      cr[p] = static_cast<std::uint16_t>(v);
      luma[2 * p + 1] = static_cast<std::uint16_t>(y1);
    }
  } else {
    for (std::size_t p = 0; p < pairs; ++p) {
      unsigned u = 0, v = 0;
      for (int r = 0; r < Count; ++r) {
        const std::uint8_t* q = rows[r] + 4 * p;
        u += weights[r] * q[0];
        v += weights[r] * q[2];
      }
      cb[p] = static_cast<std::uint16_t>(u);
      cr[p] = static_cast<std::uint16_t>(v);
    }
  }
}

void sumRows(const RowPlan& plan, const std::uint8_t* source, std::size_t bytesPerRow, std::size_t firstByte,
             std::size_t pairs, const RowSums& out, bool withLuma) {
  const std::uint8_t* rows[4];
  for (int i = 0; i < plan.count; ++i)
    rows[i] = source + plan.rows[static_cast<std::size_t>(i)] * bytesPerRow + firstByte;
  // The plans below have 2, 3 or 4 rows; another count would leave the sums untouched.
  switch (plan.count) {
    case 2:
      return sumDown<2>(rows, plan.weights.data(), pairs, out, withLuma);
    case 3:
      return sumDown<3>(rows, plan.weights.data(), pairs, out, withLuma);
    case 4:
      return sumDown<4>(rows, plan.weights.data(), pairs, out, withLuma);
    default:
      return;
  }
}

// One output row from a row of sums: neighbouring sums combined across
// (2:1 or 3:2), written side by side.
enum class Across { half, twoThirds };

// `count` is in output samples. Half reads 2 * count sums; two thirds reads 3 for every 2 outputs
// and needs an even count, or the last output stays unwritten. For two thirds with Total 9, sums
// of 90, 180 and 270 (source values 30, 60, 90 under row weights adding up to 3) give 364 / 9 = 40
// and 724 / 9 = 80.
template <Across A, int Total>
void across(const std::uint16_t* __restrict sums, std::uint8_t* __restrict out, std::size_t count) {
  if constexpr (A == Across::half) {
    for (std::size_t k = 0; k < count; ++k) out[k] = meanOf<Total>(sums[2 * k] + sums[2 * k + 1]);
  } else {
    // Output sample 2j covers source samples 3j and half of 3j + 1; 2j + 1
    // the other half of 3j + 1 and 3j + 2.
    for (std::size_t j = 0; j < count / 2; ++j) {
      const unsigned a = sums[3 * j], b = sums[3 * j + 1], c = sums[3 * j + 2];
      out[2 * j] = meanOf<Total>(2 * a + b);
      out[2 * j + 1] = meanOf<Total>(b + 2 * c);
    }
  }
}

// The scaled sizes. Y' and 4:2:2 chroma rows share their source rows: one
// output row from 2 (half) or 3 (two thirds, weighted 2:1 or 1:2) source
// rows. 4:2:0 chroma rows take 4 or 3 source rows.
template <Across A>
struct Scaling;
template <>
struct Scaling<Across::half> {  // 640 x 360
  static constexpr int kAcrossWeight = 2, kDown422 = 2, kDown420 = 4;
  static constexpr std::size_t kFirstByte = 0, kPairs = kCameraWidth / 2;
  // Output row 359 takes source rows 718 and 719, the last ones.
  static RowPlan rows422(std::size_t y) { return {{2 * y, 2 * y + 1}, {1, 1}, 2}; }
  static RowPlan rows420(std::size_t c) { return {{4 * c, 4 * c + 1, 4 * c + 2, 4 * c + 3}, {1, 1, 1, 1}, 4}; }
};
template <>
struct Scaling<Across::twoThirds> {  // 640 x 480 from the centre 960 x 720
  static constexpr int kAcrossWeight = 3, kDown422 = 3, kDown420 = 3;
  // 160 pixels are cut from each side, (1280 - 960) / 2. That is 80 whole pixel pairs, so the
  // first byte read is still a Cb; an odd number of pixels would swap Cb and Cr.
  static constexpr std::size_t kFirstByte = 2 * 160, kPairs = 960 / 2;
  static RowPlan rows422(std::size_t y) {
    // Two output rows share three source rows. Row 4 has k = 6 and takes rows 6 and 7 weighted
    // 2:1; row 5 takes rows 7 and 8 weighted 1:2. The last row, 479, ends at source row 719.
    const std::size_t k = 3 * (y / 2);
    return y % 2 == 0 ? RowPlan{{k, k + 1}, {2, 1}, 2} : RowPlan{{k + 1, k + 2}, {1, 2}, 2};
  }
  // Equal weights match the two luma rows this chroma row belongs to: 2c takes the three source
  // rows as 2, 1, 0 and 2c + 1 as 0, 1, 2, together 2, 2, 2.
  static RowPlan rows420(std::size_t c) { return {{3 * c, 3 * c + 1, 3 * c + 2}, {1, 1, 1}, 3}; }
};

// Makes output row y. A null `cb` means luma alone, for the 4:2:0 formats, whose chroma comes from
// other source rows; `cr` is then not looked at. `width` is the luma width, so each chroma row
// gets half as many samples.
template <Across A>
void scaleLuma(const std::uint8_t* source, std::size_t bytesPerRow, std::size_t y, const RowSums& sums,
               std::uint8_t* luma, std::uint8_t* cb, std::uint8_t* cr, std::size_t width) {
  using K = Scaling<A>;
  // The weight of the whole block under one output sample: 2 * 2 = 4 for half, 3 * 3 = 9 for two
  // thirds. Dividing once by it avoids rounding twice.
  constexpr int kTotal = K::kAcrossWeight * K::kDown422;
  sumRows(K::rows422(y), source, bytesPerRow, K::kFirstByte, K::kPairs, sums, true);
  across<A, kTotal>(sums.luma, luma, width);
  if (cb) {
    across<A, kTotal>(sums.cb, cb, width / 2);
    across<A, kTotal>(sums.cr, cr, width / 2);
  }
}

template <Across A>
void scaleChroma420(const std::uint8_t* source, std::size_t bytesPerRow, std::size_t c, const RowSums& sums,
                    std::uint8_t* cb, std::uint8_t* cr, std::size_t width) {
  using K = Scaling<A>;
  // 2 * 4 = 8 for half and 3 * 3 = 9 for two thirds; row c covers luma rows 2c and 2c + 1.
  constexpr int kTotal = K::kAcrossWeight * K::kDown420;
  sumRows(K::rows420(c), source, bytesPerRow, K::kFirstByte, K::kPairs, sums, false);
  across<A, kTotal>(sums.cb, cb, width / 2);
  across<A, kTotal>(sums.cr, cr, width / 2);
}

// 1280 x 720 into packed 4:2:2 of the other byte order: swap each byte pair.
void swapPairs(const std::uint8_t* source, std::size_t bytesPerRow, std::uint8_t* out) {
  // Cb Y' Cr Y' becomes Y' Cb Y' Cr, which turns UYVY into YUY2.
  for (std::size_t y = 0; y < kCameraHeight; ++y) {
    const std::uint8_t* __restrict in = source + y * bytesPerRow;
    std::uint8_t* __restrict o = out + y * kSourceRowBytes;
    for (std::size_t i = 0; i < kSourceRowBytes; i += 2) {
      o[i] = in[i + 1];
      o[i + 1] = in[i];
    }
  }
}

void copyRows(const std::uint8_t* source, std::size_t bytesPerRow, std::uint8_t* out) {
  // One copy serves only when the source has no padding; otherwise the padding would land in the
  // output and shift the later rows.
  if (bytesPerRow == kSourceRowBytes) {
    std::memcpy(out, source, kSourceRowBytes * kCameraHeight);
    return;
  }
  for (std::size_t y = 0; y < kCameraHeight; ++y)
    std::memcpy(out + y * kSourceRowBytes, source + y * bytesPerRow, kSourceRowBytes);
}

// 1280 x 720 into 4:2:0: Y' as it is, chroma the mean of each row pair.
// With `interleaved` (NV12) Cb Cr pairs go into `cb` as they lie in the
// source; else Cb into `cb`, Cr into `cr`.
void halveChromaRows(const std::uint8_t* source, std::size_t bytesPerRow, std::uint8_t* luma, std::uint8_t* cb,
                     std::uint8_t* cr, bool interleaved) {
  constexpr std::size_t w = kCameraWidth;
  for (std::size_t y = 0; y < kCameraHeight; ++y) {
    const std::uint8_t* __restrict in = source + y * bytesPerRow;
    std::uint8_t* __restrict o = luma + y * w;
    // Luma sits in the odd bytes of UYVY.
    for (std::size_t x = 0; x < w; ++x) o[x] = in[2 * x + 1];
  }
  for (std::size_t c = 0; c < kCameraHeight / 2; ++c) {
    const std::uint8_t* __restrict a = source + 2 * c * bytesPerRow;
    const std::uint8_t* __restrict b = a + bytesPerRow;
    if (interleaved) {
      std::uint8_t* __restrict o = cb + c * w;
      // The even source bytes run Cb, Cr, Cb, Cr, already NV12's order, so one loop averages both.
      // Halves round up: 100 and 101 give 202 >> 1 = 101.
      for (std::size_t i = 0; i < w; ++i) o[i] = static_cast<std::uint8_t>((a[2 * i] + b[2 * i] + 1) >> 1);
    } else {
      std::uint8_t* __restrict u = cb + c * (w / 2);
      std::uint8_t* __restrict v = cr + c * (w / 2);
      for (std::size_t i = 0; i < w / 2; ++i) {
        u[i] = static_cast<std::uint8_t>((a[4 * i] + b[4 * i] + 1) >> 1);
        v[i] = static_cast<std::uint8_t>((a[4 * i + 2] + b[4 * i + 2] + 1) >> 1);
      }
    }
  }
}

// JPEG's Y'CbCr is full range (JFIF): Y' 16-235 -> 0-255, Cb and Cr
// 16-240 -> 0-255 around 128, each value rounded (halves away from the
// middle) and clamped. Written in 16-bit steps so that the loops run on
// vector registers; checked against the plain definition below.
constexpr std::uint8_t widenLuma(std::uint8_t v) {
  // Clamping to 0..219 first keeps 72 * t + 219 at 15987 or less, well inside 16 bits. For v =
  // 126, t is 110 and the result 110 + 8139 / 438 = 128.
  const auto t = static_cast<std::uint16_t>(v < 16 ? 0 : (v > 235 ? 219 : v - 16));
  // t * 255 / 219 = t + t * 36 / 219, rounded.
  return static_cast<std::uint8_t>(t + static_cast<std::uint16_t>(72 * t + 219) / 438);
}
constexpr std::uint8_t widenChroma(std::uint8_t v) {
  const auto t = static_cast<std::uint16_t>(v < 16 ? 0 : (v > 240 ? 224 : v - 16));
  // 128 + (v - 128) * 255 / 224 = t * 255 / 224 + 1/2: a half only at the
  // ends, which round outwards.
  const auto f = static_cast<std::uint16_t>(t + static_cast<std::uint16_t>(31 * t) / 224 + 1);
  // Both ends need the special cases: t = 0 has f = 1 and t = 224 has f = 256. In the middle, v =
  // 128 has t = 112 and f = 112 + 15 + 1 = 128, so grey stays grey.
  return static_cast<std::uint8_t>(t == 0 ? 0 : (f > 255 ? 255 : f));
}

// Integer division drops the fraction towards zero, so negative values are rounded as positive
// ones and negated: 5 / 2 gives 3 and -5 / 2 gives -3.
constexpr int roundedQuotient(int n, int d) { return n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d)); }
constexpr int clampByte(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
constexpr bool widenedExactly() {
  for (int v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    if (widenLuma(b) != clampByte(roundedQuotient((v - 16) * 255, 219))) return false;
    if (widenChroma(b) != clampByte(128 + roundedQuotient((v - 128) * 255, 224))) return false;
  }
  return true;
}
// Tries all 256 byte values while compiling, so a change to either formula that alters a single
// result breaks the build.
static_assert(widenedExactly());

// Works in place, so it must run once per filled plane: a second pass would stretch values that
// are full range already.
void widenLumaPlane(std::uint8_t* __restrict plane, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) plane[i] = widenLuma(plane[i]);
}
void widenChromaPlane(std::uint8_t* __restrict plane, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) plane[i] = widenChroma(plane[i]);
}

// 1280 x 720 into the JPEG's 4:2:2 planes: a reshuffle.
void unpackRows(const std::uint8_t* source, std::size_t bytesPerRow, std::uint8_t* luma, std::uint8_t* cb,
                std::uint8_t* cr) {
  // 4:2:2 halves chroma across but not down: each chroma plane has 640 samples a row and all 720
  // rows.
  constexpr std::size_t pairs = kCameraWidth / 2;
  for (std::size_t y = 0; y < kCameraHeight; ++y) {
    const std::uint8_t* __restrict in = source + y * bytesPerRow;
    std::uint8_t* __restrict oy = luma + y * kCameraWidth;
    std::uint8_t* __restrict ou = cb + y * pairs;
    std::uint8_t* __restrict ov = cr + y * pairs;
    for (std::size_t p = 0; p < pairs; ++p) {
      ou[p] = in[4 * p];
      oy[2 * p] = in[4 * p + 1];
      ov[p] = in[4 * p + 2];
      oy[2 * p + 1] = in[4 * p + 3];
    }
  }
}

// A packed 4:2:2 row from its Y', Cb and Cr rows.
template <bool CbFirst>
void packRow(const std::uint8_t* __restrict luma, const std::uint8_t* __restrict cb, const std::uint8_t* __restrict cr,
             std::uint8_t* __restrict out, std::size_t pairs) {
  for (std::size_t i = 0; i < pairs; ++i) {
    // Chosen at compile time, so the loop carries no test per pair.
    if constexpr (CbFirst) {  // UYVY
      out[4 * i] = cb[i], out[4 * i + 1] = luma[2 * i], out[4 * i + 2] = cr[i], out[4 * i + 3] = luma[2 * i + 1];
    } else {  // YUY2
      out[4 * i] = luma[2 * i], out[4 * i + 1] = cb[i], out[4 * i + 2] = luma[2 * i + 1], out[4 * i + 3] = cr[i];
    }
  }
}

void interleave(const std::uint8_t* __restrict cb, const std::uint8_t* __restrict cr, std::uint8_t* __restrict out,
                std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[2 * i] = cb[i], out[2 * i + 1] = cr[i];
}

// What a scaled conversion works with besides source and output.
struct Scratch {
  // Points into the converter's own buffers and owns nothing.
  RowSums sums;
  std::uint8_t* row;  // one output row's Y', Cb and Cr: 2 * width bytes
  std::uint8_t* jpegPlanes;
};

// Packed formats are built in scratch.row and then woven into `out`. The 4:2:0 formats write luma
// directly and make chroma in a second pass over the source. MJPG fills scratch.jpegPlanes and
// leaves `out` alone, which may be null there.
template <Across A>
void scaleFrame(PixelFormat format, const std::uint8_t* source, std::size_t bytesPerRow, std::uint8_t* out,
                const FrameLayout& layout, std::size_t w, std::size_t h, const Scratch& scratch) {
  std::uint8_t* rowY = scratch.row;
  std::uint8_t* rowCb = rowY + w;
  std::uint8_t* rowCr = rowCb + w / 2;
  switch (format) {
    case PixelFormat::uyvy:
    case PixelFormat::yuy2:
      for (std::size_t y = 0; y < h; ++y) {
        scaleLuma<A>(source, bytesPerRow, y, scratch.sums, rowY, rowCb, rowCr, w);
        if (format == PixelFormat::uyvy) {
          packRow<true>(rowY, rowCb, rowCr, out + y * 2 * w, w / 2);
        } else {
          packRow<false>(rowY, rowCb, rowCr, out + y * 2 * w, w / 2);
        }
      }
      return;
    case PixelFormat::nv12: {
      for (std::size_t y = 0; y < h; ++y)
        scaleLuma<A>(source, bytesPerRow, y, scratch.sums, out + y * w, nullptr, nullptr, w);
      std::uint8_t* chroma = out + layout.planes[1].offset;
      // NV12 has one chroma row for two luma rows. It is w bytes long, w / 2 Cb Cr pairs, so it
      // steps by w like a luma row.
      for (std::size_t c = 0; c < h / 2; ++c) {
        scaleChroma420<A>(source, bytesPerRow, c, scratch.sums, rowCb, rowCr, w);
        interleave(rowCb, rowCr, chroma + c * w, w / 2);
      }
      return;
    }
    case PixelFormat::i420: {
      for (std::size_t y = 0; y < h; ++y)
        scaleLuma<A>(source, bytesPerRow, y, scratch.sums, out + y * w, nullptr, nullptr, w);
      std::uint8_t* cb = out + layout.planes[1].offset;
      std::uint8_t* cr = out + layout.planes[2].offset;
      for (std::size_t c = 0; c < h / 2; ++c)
        scaleChroma420<A>(source, bytesPerRow, c, scratch.sums, cb + c * (w / 2), cr + c * (w / 2), w);
      return;
    }
    case PixelFormat::mjpg: {
      std::uint8_t* luma = scratch.jpegPlanes;
      std::uint8_t* cb = luma + w * h;
      std::uint8_t* cr = cb + (w / 2) * h;
      for (std::size_t y = 0; y < h; ++y)
        scaleLuma<A>(source, bytesPerRow, y, scratch.sums, luma + y * w, cb + y * (w / 2), cr + y * (w / 2), w);
      return;
    }
  }
}

}  // namespace

// Returns null for another size or when the JPEG parts cannot be made, with the reason in `error`
// if that is given.
std::unique_ptr<FrameConverter> FrameConverter::create(const VideoMode& mode, std::string* error) {
  Scale scale;
  if (mode.width == kCameraWidth && mode.height == kCameraHeight) {
    scale = Scale::same;
  } else if (mode.width == 640 && mode.height == 360) {
    scale = Scale::half;
  } else if (mode.width == 640 && mode.height == 480) {
    scale = Scale::twoThirds;
  } else {
    if (error) {
      *error = "cannot make " + std::to_string(mode.width) + "x" + std::to_string(mode.height) +
               " frames: the sizes are 1280x720, 640x480 and 640x360";
    }
    return nullptr;
  }
  std::unique_ptr<FrameConverter> converter(new FrameConverter(mode, scale));
  if (mode.format == PixelFormat::mjpg) {
    converter->compressor_ = tjInitCompress();
    converter->jpegBuffer_ = tjAlloc(static_cast<int>(converter->layout_.frameSize));
    // If just one of the two was made, the converter's destructor releases it on return.
    if (!converter->compressor_ || !converter->jpegBuffer_) {
      if (error) *error = std::string("cannot set up the JPEG compressor: ") + tjGetErrorStr2(converter->compressor_);
      return nullptr;
    }
  }
  return converter;
}

// rowSums_ holds 1280 luma, 640 Cb and 640 Cr sums, as toPlanes() divides it. jpegPlanes_ takes 2
// * w * h bytes, the luma plane and two half-width chroma planes, and stays empty for other
// formats.
FrameConverter::FrameConverter(const VideoMode& mode, Scale scale)
    : mode_(mode), layout_(frameLayout(mode)), scale_(scale), rowSums_(2 * kCameraWidth), rowBytes_(2 * kCameraWidth) {
  if (mode.format == PixelFormat::mjpg) jpegPlanes_.resize(2 * std::size_t{mode.width} * mode.height);
}

FrameConverter::~FrameConverter() {
  // Both are null unless the mode is MJPG, and either may be null after a failed create().
  if (jpegBuffer_) tjFree(jpegBuffer_);
  if (compressor_) tjDestroy(compressor_);
}

// Returns 0, convert()'s sign of failure, so that callers can return it directly. The reason stays
// until a later conversion succeeds or fails.
std::size_t FrameConverter::fail(std::string reason) {
  error_ = describe(mode_) + ": " + std::move(reason);
  return 0;
}

// Returns the bytes written, or 0 with error_ set. The source's height cannot be checked here: the
// caller must provide 720 rows, bytesPerRow apart.
std::size_t FrameConverter::convert(const std::uint8_t* uyvy, std::size_t bytesPerRow, std::uint8_t* out,
                                    std::size_t capacity) {
  if (!uyvy || !out) return fail("no source frame or no output buffer");
  if (bytesPerRow < kSourceRowBytes) {
    return fail("source rows of " + std::to_string(bytesPerRow) + " bytes are shorter than the " +
                std::to_string(kSourceRowBytes) + " bytes of a 1280-pixel UYVY row");
  }
  // Goes before the capacity check, since a JPEG's size is known only once it is made; toJpeg()
  // compares that size itself.
  if (mode_.format == PixelFormat::mjpg) return toJpeg(uyvy, bytesPerRow, out, capacity);
  if (capacity < layout_.frameSize) {
    return fail("the output buffer holds " + std::to_string(capacity) + " bytes, a frame takes " +
                std::to_string(layout_.frameSize));
  }
  toPlanes(uyvy, bytesPerRow, out);
  error_.clear();
  return layout_.frameSize;
}

void FrameConverter::toPlanes(const std::uint8_t* uyvy, std::size_t bytesPerRow, std::uint8_t* out) {
  const std::size_t w = mode_.width, h = mode_.height;
  std::uint8_t* jpegLuma = jpegPlanes_.data();
  if (scale_ == Scale::same) {
    switch (mode_.format) {
      case PixelFormat::uyvy:
        return copyRows(uyvy, bytesPerRow, out);
      case PixelFormat::yuy2:
        return swapPairs(uyvy, bytesPerRow, out);
      case PixelFormat::nv12:
        return halveChromaRows(uyvy, bytesPerRow, out, out + layout_.planes[1].offset, nullptr, true);
      case PixelFormat::i420:
        return halveChromaRows(uyvy, bytesPerRow, out, out + layout_.planes[1].offset, out + layout_.planes[2].offset,
                               false);
      case PixelFormat::mjpg:
        // Luma, Cb and Cr lie one after the other: at this size Cb starts at byte 921600 and Cr at
        // 1382400. toJpeg() and scaleFrame() work out the same places and must agree with this.
        return unpackRows(uyvy, bytesPerRow, jpegLuma, jpegLuma + w * h, jpegLuma + w * h + (w / 2) * h);
    }
    return;
  }
  std::uint16_t* sums = rowSums_.data();
  const Scratch scratch{{sums, sums + kCameraWidth, sums + kCameraWidth + kCameraWidth / 2},
                        rowBytes_.data(),
                        jpegLuma};
  if (scale_ == Scale::half) {
    scaleFrame<Across::half>(mode_.format, uyvy, bytesPerRow, out, layout_, w, h, scratch);
  } else {
    scaleFrame<Across::twoThirds>(mode_.format, uyvy, bytesPerRow, out, layout_, w, h, scratch);
  }
}

std::size_t FrameConverter::toJpeg(const std::uint8_t* uyvy, std::size_t bytesPerRow, std::uint8_t* out,
                                   std::size_t capacity) {
  const std::size_t w = mode_.width, h = mode_.height;
  toPlanes(uyvy, bytesPerRow, nullptr);
  widenLumaPlane(jpegPlanes_.data(), w * h);
  // Cb and Cr are adjacent and half as wide as luma, so w * h bytes cover both.
  widenChromaPlane(jpegPlanes_.data() + w * h, w * h);

  const unsigned char* planes[3] = {jpegPlanes_.data(), jpegPlanes_.data() + w * h,
                                    jpegPlanes_.data() + w * h + (w / 2) * h};
  const int strides[3] = {static_cast<int>(w), static_cast<int>(w / 2), static_cast<int>(w / 2)};
  // The library takes a buffer that must not grow to have room for its
  // worst case, whatever size it is told: so it writes into `out` only when
  // `out` has that room, else into the converter's own buffer.
  const bool direct = capacity >= layout_.frameSize;
  // TJFLAG_NOREALLOC keeps the library from replacing the buffer, so jpegBuffer_ stays valid for
  // the next frame.
  unsigned char* target = direct ? out : jpegBuffer_;
  // In and out: the room available going in, the JPEG's length coming back.
  unsigned long size = layout_.frameSize;
  // The accurate DCT: the library's fast one, in its SSE2 form, turns
  // full-scale edges (black and white stripes) into their negative.
  if (tjCompressFromYUVPlanes(compressor_, planes, static_cast<int>(w), strides, static_cast<int>(h), TJSAMP_422,
                              &target, &size, kJpegQuality, TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT) != 0) {
    return fail(std::string("JPEG compression failed: ") + tjGetErrorStr2(compressor_));
  }
  if (!direct) {
    // An output buffer below the worst case is refused only when this frame's JPEG really does not
    // fit, so the same capacity can do for one picture and fail for another. Nothing has been
    // written to `out` by then.
    if (size > capacity) {
      return fail("the output buffer holds " + std::to_string(capacity) + " bytes, this frame's JPEG takes " +
                  std::to_string(size));
    }
    std::memcpy(out, jpegBuffer_, size);
  }
  error_.clear();
  return size;
}

}  // namespace velmo::pipewire
