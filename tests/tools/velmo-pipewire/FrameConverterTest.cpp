// The formats a node offers: the list of modes, their frame layouts, and the
// conversions from the camera's 1280 x 720 UYVY, checked byte for byte
// against a plain per-sample reference (MJPG decoded back, within stated
// bounds), on patterned frames.

#include "tools/velmo-pipewire/FrameConverter.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tools/velmo-pipewire/VideoMode.h"

namespace {

using velmo::pipewire::describe;
using velmo::pipewire::FrameConverter;
using velmo::pipewire::frameLayout;
using velmo::pipewire::offeredModes;
using velmo::pipewire::PixelFormat;
using velmo::pipewire::VideoMode;
using Bytes = std::vector<std::uint8_t>;

// The camera's picture size, the source of every conversion here.
constexpr int kW = 1280, kH = 720;

// ---- the reference: every sample computed on its own, the obvious way ----

struct Plane {
  int width = 0, height = 0;
  // Row by row without padding, and as int so the arithmetic on samples needs no casts.
  std::vector<int> values;
  Plane(int w, int h) : width(w), height(h), values(static_cast<std::size_t>(w) * h) {}
  int& at(int x, int y) { return values[static_cast<std::size_t>(y) * width + x]; }
  int at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
};

// A picture given as functions of position. Luma takes a pixel column (0 to 1279), chroma a pixel
// pair (0 to 639). The camera frame and the reference planes both call these, so they describe the
// same picture.
struct Pattern {
  const char* name;
  std::function<int(int x, int y)> luma;
  std::function<int(int pair, int y)> cb, cr;
};

// Noise that is the same on every run, which lets fixed bounds hold for it. The arithmetic is
// unsigned so that overflow wraps, and the last argument gives each plane its own noise.
int hash(int a, int b, int c) {
  std::uint32_t h = static_cast<std::uint32_t>(a) * 73856093u ^ static_cast<std::uint32_t>(b) * 19349663u ^
                    static_cast<std::uint32_t>(c) * 83492791u;
  // The shifts mix high bits into the low ones, as only the lowest eight are kept.
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<int>(h & 0xFF);
}

// The pattern below indexes this modulo 16, the number of entries, so the two must change
// together.
const int kOddValues[] = {0, 1, 15, 16, 17, 127, 128, 129, 234, 235, 236, 239, 240, 241, 254, 255};

// The order matters: the JPEG bounds are listed in it, some tests pick a pattern by index, and odd
// indexes get padded rows in the raw test. The gradient's luma runs from 16 in the top left to 16
// + 150 + 69 = 235 in the bottom right, just the limited range.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = {
      {"gradients", [](int x, int y) { return 16 + (x * 150) / (kW - 1) + (y * 69) / (kH - 1); },
       [](int p, int) { return 16 + (p * 224) / (kW / 2 - 1); }, [](int, int y) { return 240 - (y * 224) / (kH - 1); }},
      // Edges at places that fall between the samples of every scaling.
      {"edges", [](int x, int y) { return ((x / 7 + y / 5) % 2 != 0) || (x > 161 && x < 477) ? 235 : 16; },
       [](int p, int y) { return ((p / 3 + y / 11) % 2 != 0) ? 240 : 16; },
       [](int p, int y) { return (((p + y) / 13) % 2 != 0) ? 16 : 240; }},
      // The range's ends and their neighbours, and the bytes beyond them.
      {"odd values", [](int x, int y) { return kOddValues[(x * 3 + y * 5) % 16]; },
       [](int p, int y) { return kOddValues[(p * 7 + y) % 16]; },
       [](int p, int y) { return kOddValues[(p + y * 11) % 16]; }},
      {"noise", [](int x, int y) { return hash(x, y, 1); }, [](int p, int y) { return hash(p, y, 2); },
       [](int p, int y) { return hash(p, y, 3); }},
  };
  return all;
}

// The camera's frame of a pattern, rows `stride` bytes apart; whatever lies
// past a row's 2560 bytes is junk the conversion must not look at.
Bytes cameraFrame(const Pattern& pattern, std::size_t stride) {
  Bytes frame(stride * kH, 0xA5);
  for (int y = 0; y < kH; ++y) {
    for (int p = 0; p < kW / 2; ++p) {
      // Four bytes hold two pixels, Cb Y' Cr Y': pair p covers the pixels 2p and 2p + 1, which
      // share the chroma.
      std::uint8_t* q = &frame[static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(p)];
      q[0] = static_cast<std::uint8_t>(pattern.cb(p, y));
      q[1] = static_cast<std::uint8_t>(pattern.luma(2 * p, y));
      q[2] = static_cast<std::uint8_t>(pattern.cr(p, y));
      q[3] = static_cast<std::uint8_t>(pattern.luma(2 * p + 1, y));
    }
  }
  return frame;
}

// The length two half-open ranges have in common, 0 when they only touch or lie apart.
int overlap(long a0, long a1, long b0, long b1) {
  return static_cast<int>(std::max(0L, std::min(a1, b1) - std::max(a0, b0)));
}

// Columns [x0, x0 + cropWidth) of the whole plane, to width x height: each
// output sample the mean of the source samples under its area, weighted by
// how much of each it covers, rounded half up.
Plane areaMean(const Plane& source, int x0, int cropWidth, int width, int height) {
  Plane out(width, height);
  // Positions are scaled by both sizes so that all edges are whole numbers: an output sample is sw
  // units wide, a source sample width units. From 960 to 640 columns, output 0 spans 0 to 960 and
  // covers source 0 by 640 and source 1 by 320, so they weigh 2 to 1.
  const long sw = cropWidth, sh = source.height;
  for (int oy = 0; oy < height; ++oy) {
    for (int ox = 0; ox < width; ++ox) {
      long sum = 0;
      // The source samples whose area meets the output sample's.
      const long firstY = oy * sh / height, endY = ((oy + 1) * sh + height - 1) / height;
      // The start is rounded down and the end up, to include samples that are only partly covered.
      // From 960 to 640 columns, output 1 starts at 960 / 640 = 1 and ends before (1920 + 639) /
      // 640 = 3, which is sources 1 and 2.
      const long firstX = ox * sw / width, endX = ((ox + 1) * sw + width - 1) / width;
      for (long sy = firstY; sy < endY; ++sy) {
        const int wy = overlap(oy * sh, (oy + 1) * sh, sy * height, (sy + 1) * height);
        for (long sx = firstX; sx < endX; ++sx) {
          const int wx = overlap(ox * sw, (ox + 1) * sw, sx * width, (sx + 1) * width);
          // The crop's offset is added only when reading; the weights are counted from the crop's
          // left edge.
          sum += static_cast<long>(wx) * wy * source.at(x0 + static_cast<int>(sx), static_cast<int>(sy));
        }
      }
      // The overlaps of one output sample fill its whole area, so its weights add up to this.
      const long total = sw * sh;
      // Integer form of the mean plus one half, rounded down: a mean of 100.5 gives 101, with no
      // floating point involved.
      out.at(ox, oy) = static_cast<int>((2 * sum + total) / (2 * total));
    }
  }
  return out;
}

// The source planes of a pattern, and the planes of an output size made
// from them: Y', 4:2:2 chroma and 4:2:0 chroma.
struct Planes {
  // Filled by position in the return of referencePlanes, so the order here and there must agree.
  Plane y, cb422, cr422, cb420, cr420;
};

Planes referencePlanes(const Pattern& pattern, int width, int height) {
  // The camera's chroma has half the columns but all the rows.
  Plane y(kW, kH), cb(kW / 2, kH), cr(kW / 2, kH);
  for (int row = 0; row < kH; ++row) {
    for (int x = 0; x < kW; ++x) y.at(x, row) = pattern.luma(x, row);
    for (int p = 0; p < kW / 2; ++p) {
      cb.at(p, row) = pattern.cb(p, row);
      cr.at(p, row) = pattern.cr(p, row);
    }
  }
  // A narrower picture takes the centre of the camera's, full height.
  int cropWidth = kW;
  // Compares the two aspect ratios by cross-multiplying, without division. For 640 x 480, 460800
  // is less than 614400, so the crop is 720 x 640 / 480 = 960 columns. For 640 x 360 both sides
  // are equal and the full width stays.
  if (static_cast<long>(width) * kH < static_cast<long>(kW) * height) cropWidth = kH * width / height;
  // For 640 x 480 the crop starts at pixel 160 and chroma pair 80. The start must be even, or luma
  // and chroma would be cut at different places.
  const int x0 = (kW - cropWidth) / 2;
  // The 4:2:0 planes are averaged straight from the camera's chroma, not from the 4:2:2 result, so
  // each value is rounded only once.
  return {areaMean(y, x0, cropWidth, width, height), areaMean(cb, x0 / 2, cropWidth / 2, width / 2, height),
          areaMean(cr, x0 / 2, cropWidth / 2, width / 2, height),
          areaMean(cb, x0 / 2, cropWidth / 2, width / 2, height / 2),
          areaMean(cr, x0 / 2, cropWidth / 2, width / 2, height / 2)};
}

// The reference is slow to compute, so it is kept per pattern and size and shared by all formats.
// The returned reference stays valid because a map does not move its elements when others are
// added.
const Planes& cachedPlanes(std::size_t pattern, int width, int height) {
  static std::map<std::tuple<std::size_t, int, int>, Planes> cache;
  const auto key = std::make_tuple(pattern, width, height);
  auto found = cache.find(key);
  // Looked up and then emplaced, as Planes has no default constructor for the map's index operator
  // to use.
  if (found == cache.end()) found = cache.emplace(key, referencePlanes(patterns()[pattern], width, height)).first;
  return found->second;
}

// The frame each format's layout makes of the planes.
Bytes pack(PixelFormat format, const Planes& p) {
  const int w = p.y.width, h = p.y.height;
  Bytes out;
  const auto put = [&out](int v) { out.push_back(static_cast<std::uint8_t>(v)); };
  switch (format) {
    case PixelFormat::uyvy:
    case PixelFormat::yuy2:
      for (int y = 0; y < h; ++y) {
        for (int i = 0; i < w / 2; ++i) {
          if (format == PixelFormat::uyvy) {
            // The comma operator runs these left to right, which gives the byte order Cb Y' Cr Y';
            // the other branch writes Y' Cb Y' Cr.
            put(p.cb422.at(i, y)), put(p.y.at(2 * i, y)), put(p.cr422.at(i, y)), put(p.y.at(2 * i + 1, y));
          } else {
            put(p.y.at(2 * i, y)), put(p.cb422.at(i, y)), put(p.y.at(2 * i + 1, y)), put(p.cr422.at(i, y));
          }
        }
      }
      break;
    case PixelFormat::nv12:
    case PixelFormat::i420:
      for (int v : p.y.values) put(v);
      // Both formats start with the whole Y' plane. NV12 then alternates Cb and Cr, while I420
      // writes all of Cb and then all of Cr.
      if (format == PixelFormat::nv12) {
        for (int c = 0; c < h / 2; ++c) {
          for (int i = 0; i < w / 2; ++i) put(p.cb420.at(i, c)), put(p.cr420.at(i, c));
        }
      } else {
        for (int v : p.cb420.values) put(v);
        for (int v : p.cr420.values) put(v);
      }
      break;
    // Left empty: JPEG output has no exact bytes to expect and is compared after decoding.
    case PixelFormat::mjpg:
      break;
  }
  return out;
}

// The expectation here records a failure but does not end the test, so callers still have to check
// for null before using the result.
std::unique_ptr<FrameConverter> converterFor(const VideoMode& mode) {
  std::string error;
  auto converter = FrameConverter::create(mode, &error);
  EXPECT_NE(converter, nullptr) << describe(mode) << ": " << error;
  return converter;
}

std::string where(const Bytes& got, const Bytes& want) {
  // Given both ends, the search stops at the shorter buffer. If one has run out, there are no two
  // bytes to show and the sizes are reported instead.
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (at.first == got.end() && at.second == want.end()) return "equal";
  const auto i = at.first - got.begin();
  return "first difference at byte " + std::to_string(i) + " of " + std::to_string(want.size()) +
         (at.first != got.end() && at.second != want.end()
              ? ": " + std::to_string(*at.first) + " instead of " + std::to_string(*at.second)
              : ": sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()));
}

// ---- the modes and layouts ----

TEST(OfferedModes, EachFormatAndSizeAtTheRatesTheCameraCanGive) {
  struct Case {
    std::uint32_t cameraFps;
    std::vector<std::uint32_t> rates;
  };
  // The camera's own rate is expected each time, and 30 as well when it runs at 60. A camera at 0
  // fps offers nothing.
  for (const Case& c : {Case{60, {60, 30}}, Case{30, {30}}, Case{25, {25}}, Case{0, {}}}) {
    SCOPED_TRACE("camera at " + std::to_string(c.cameraFps) + " fps");
    const std::vector<VideoMode> modes = offeredModes(c.cameraFps);
    std::vector<VideoMode> expected;
    for (PixelFormat f :
         {PixelFormat::uyvy, PixelFormat::yuy2, PixelFormat::nv12, PixelFormat::i420, PixelFormat::mjpg})
      for (auto [w, h] : {std::pair{1280u, 720u}, {640u, 480u}, {640u, 360u}})
        for (std::uint32_t fps : c.rates) expected.push_back({f, w, h, fps});
    // Equal sizes, and each expected mode found exactly once, together mean the same set in
    // whatever order.
    ASSERT_EQ(modes.size(), expected.size());
    for (const VideoMode& mode : expected) {
      EXPECT_EQ(std::count(modes.begin(), modes.end(), mode), 1) << describe(mode);
    }
    if (!modes.empty()) {
      // Only the first place is fixed: the camera's own format and size at its full rate.
      EXPECT_EQ(modes.front(), (VideoMode{PixelFormat::uyvy, 1280, 720, c.cameraFps})) << describe(modes.front());
    }
  }
}

TEST(FrameLayouts, PlanesLieAsConsumersExpectThem) {
  struct Case {
    VideoMode mode;
    std::size_t planeCount;
    std::vector<velmo::pipewire::PlaneLayout> planes;
    std::size_t frameSize;
  };
  // Each plane is offset, bytes per row and rows. NV12 at 640 x 360 has its chroma at 640 x 360 =
  // 230400, with full-width rows since Cb and Cr alternate, but only 180 of them: 230400 + 115200
  // = 345600. I420 at 640 x 480 adds two planes of 320 x 240 = 76800 to 307200.
  const Case cases[] = {
      {{PixelFormat::uyvy, 1280, 720, 60}, 1, {{0, 2560, 720}}, 1843200},
      {{PixelFormat::yuy2, 640, 480, 30}, 1, {{0, 1280, 480}}, 614400},
      {{PixelFormat::nv12, 640, 360, 30}, 2, {{0, 640, 360}, {230400, 640, 180}}, 345600},
      {{PixelFormat::i420, 640, 480, 30}, 3, {{0, 640, 480}, {307200, 320, 240}, {384000, 320, 240}}, 460800},
      {{PixelFormat::i420, 1280, 720, 60}, 3, {{0, 1280, 720}, {921600, 640, 360}, {1152000, 640, 360}}, 1382400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.mode));
    const auto layout = frameLayout(c.mode);
    EXPECT_FALSE(layout.variableSize);
    ASSERT_EQ(layout.planeCount, c.planeCount);
    for (std::size_t i = 0; i < c.planeCount; ++i) {
      EXPECT_EQ(layout.planes[i].offset, c.planes[i].offset) << "plane " << i;
      EXPECT_EQ(layout.planes[i].stride, c.planes[i].stride) << "plane " << i;
      EXPECT_EQ(layout.planes[i].rows, c.planes[i].rows) << "plane " << i;
    }
    EXPECT_EQ(layout.frameSize, c.frameSize);
  }
  // A JPEG has no rows; its most is more than the raw 4:2:2 picture, which
  // JPEG of pure noise at high quality can exceed.
  const auto jpeg = frameLayout({PixelFormat::mjpg, 640, 480, 30});
  EXPECT_TRUE(jpeg.variableSize);
  EXPECT_EQ(jpeg.planeCount, 0u);
  EXPECT_GT(jpeg.frameSize, 614400u);
  // A frame size of 0 marks a mode that has no layout, here for an odd width and for a height of
  // zero.
  EXPECT_EQ(frameLayout({PixelFormat::nv12, 641, 480, 30}).frameSize, 0u);
  EXPECT_EQ(frameLayout({PixelFormat::yuy2, 640, 0, 30}).frameSize, 0u);
}

TEST(FrameConverter, RefusesSizesItCannotMake) {
  // 800 x 600 has even sides and fits inside the camera's picture, so it is refused only for not
  // being one of the sizes offered.
  for (const VideoMode& mode : {VideoMode{PixelFormat::yuy2, 800, 600, 30},
                                VideoMode{PixelFormat::mjpg, 1920, 1080, 30}, VideoMode{PixelFormat::nv12, 0, 0, 30}}) {
    std::string error;
    EXPECT_EQ(FrameConverter::create(mode, &error), nullptr) << describe(mode);
    EXPECT_NE(error.find("1280x720, 640x480 and 640x360"), std::string::npos) << error;
  }
}

// ---- the raw formats, byte for byte ----

class RawConversion : public testing::TestWithParam<VideoMode> {};

TEST_P(RawConversion, MatchesTheReferenceOnEveryPattern) {
  const VideoMode mode = GetParam();
  auto converter = converterFor(mode);
  ASSERT_NE(converter, nullptr);
  const std::size_t size = frameLayout(mode).frameSize;
  // For raw formats the maximum is also the exact size of each frame.
  ASSERT_EQ(converter->maxFrameSize(), size);
  // One converter for every pattern: nothing of one frame stays in the next.
  for (std::size_t i = 0; i < patterns().size(); ++i) {
    SCOPED_TRACE(patterns()[i].name);
    // The expected frame is made by the per-sample reference above and shares no code with the
    // converter.
    const Bytes want = pack(mode.format, cachedPlanes(i, static_cast<int>(mode.width), static_cast<int>(mode.height)));
    ASSERT_EQ(want.size(), size);
    // Tight rows for some patterns, padded ones for the others.
    const std::size_t stride = i % 2 == 0 ? 2 * kW : 2 * kW + 96;
    const Bytes frame = cameraFrame(patterns()[i], stride);
    // The 64 extra bytes are a guard. The converter is told it may use them, so it has to stop at
    // the frame's end of its own accord and return the frame's size, not the capacity.
    Bytes out(size + 64, 0x5A);
    ASSERT_EQ(converter->convert(frame.data(), stride, out.data(), out.size()), size) << converter->lastError();
    EXPECT_TRUE(converter->lastError().empty());
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(size), out.end(), [](auto b) { return b == 0x5A; }))
        << "wrote past the frame";
    // The guard is cut off so that the sizes match in the comparison.
    out.resize(size);
    // Compared as a plain condition, so that a failure reports the first differing byte and not
    // the buffers' contents.
    ASSERT_TRUE(out == want) << where(out, want);
  }
}

std::vector<VideoMode> rawModes() {
  std::vector<VideoMode> modes;
  // A 30 fps camera offers one rate, so each format and size comes once. With two rates the test
  // names, which leave the rate out, would collide.
  for (const VideoMode& mode : offeredModes(30))
    if (mode.format != PixelFormat::mjpg) modes.push_back(mode);
  return modes;
}

// GoogleTest allows only letters, digits and underscores in these names.
std::string modeName(const testing::TestParamInfo<VideoMode>& info) {
  return std::string(velmo::pipewire::formatName(info.param.format)) + "_" + std::to_string(info.param.width) + "x" +
         std::to_string(info.param.height);
}

INSTANTIATE_TEST_SUITE_P(EveryRawMode, RawConversion, testing::ValuesIn(rawModes()), modeName);

// ---- MJPG, decoded back ----

struct Difference {
  double meanAbsolute = 0, psnr = 0;
};

// The decoded plane must hold at least as many bytes as the reference has samples, with no padding
// between rows.
Difference compare(const std::uint8_t* got, const Plane& want) {
  double absolute = 0, squared = 0;
  for (std::size_t i = 0; i < want.values.size(); ++i) {
    const double d = static_cast<double>(got[i]) - want.values[i];
    absolute += std::abs(d);
    squared += d * d;
  }
  const double n = static_cast<double>(want.values.size());
  const double mse = squared / n;
  // Identical planes would divide by zero, so they are given 99 dB. Otherwise a mean squared error
  // of 6.5, for example, gives 10 x log10(65025 / 6.5), about 40 dB.
  return {absolute / n, mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse)};
}

// JPEG viewers read full-range Y'CbCr.
Plane fullRange(const Plane& limited, bool luma) {
  Plane out = limited;
  for (int& v : out.values) {
    // Luma 16 becomes 0 and 235 becomes 255. Chroma 240 becomes 255.5, which rounds to 256, so the
    // clamp is needed even inside the limited range, and more so for the patterns with values
    // beyond it.
    const double full = luma ? (v - 16) * 255.0 / 219.0 : (v - 128) * 255.0 / 224.0 + 128;
    v = std::clamp(static_cast<int>(std::lround(full)), 0, 255);
  }
  return out;
}

class JpegConversion : public testing::TestWithParam<VideoMode> {};

TEST_P(JpegConversion, DecodesBackToTheReferenceWithinBounds) {
  const VideoMode mode = GetParam();
  const int w = static_cast<int>(mode.width), h = static_cast<int>(mode.height);
  auto converter = converterFor(mode);
  ASSERT_NE(converter, nullptr);
  tjhandle decompressor = tjInitDecompress();
  ASSERT_NE(decompressor, nullptr);
  // Bounds per pattern, each plane: the most mean absolute error and the
  // least PSNR (dB), a little past what quality 85 gives. Smooth pictures
  // come back almost whole; sharp edges and noise lose more, as JPEG does.
  struct Bound {
    double meanAbsolute, psnr;
  };
  // One entry for each pattern, in the order of patterns(); a pattern added there needs its bound
  // here.
  const Bound bounds[] = {{0.6, 48}, {4.5, 31}, {7.0, 29}, {7.5, 28.5}};
  for (std::size_t i = 0; i < patterns().size(); ++i) {
    SCOPED_TRACE(patterns()[i].name);
    const Bytes frame = cameraFrame(patterns()[i], 2 * kW);
    Bytes out(converter->maxFrameSize());
    const std::size_t size = converter->convert(frame.data(), 2 * kW, out.data(), out.size());
    ASSERT_GT(size, 0u) << converter->lastError();
    // The stated maximum has to hold for noise as well, which compresses worst.
    ASSERT_LE(size, converter->maxFrameSize());

    int width = 0, height = 0, subsampling = -1, colourspace = -1;
    ASSERT_EQ(tjDecompressHeader3(decompressor, out.data(), size, &width, &height, &subsampling, &colourspace), 0)
        << tjGetErrorStr2(decompressor);
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    // The chroma must stay 4:2:2, since the planes below are sized for that and compared with the
    // 4:2:2 reference.
    EXPECT_EQ(subsampling, TJSAMP_422);
    EXPECT_EQ(colourspace, TJCS_YCbCr);
    Bytes y(static_cast<std::size_t>(w) * h), cb(static_cast<std::size_t>(w / 2) * h), cr(cb.size());
    unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
    int strides[3] = {w, w / 2, w / 2};
    // Decoding to planes skips the conversion to RGB and the chroma upsampling, so the samples can
    // be compared directly. The accurate transform keeps the decoder's own error small.
    ASSERT_EQ(tjDecompressToYUVPlanes(decompressor, out.data(), size, planes, w, strides, h, TJFLAG_ACCURATEDCT), 0)
        << tjGetErrorStr2(decompressor);

    const Planes& want = cachedPlanes(i, w, h);
    // The reference is in limited range and the JPEG in full range, so the reference is converted
    // before comparing.
    const Difference dy = compare(y.data(), fullRange(want.y, true));
    const Difference dcb = compare(cb.data(), fullRange(want.cb422, false));
    const Difference dcr = compare(cr.data(), fullRange(want.cr422, false));
    for (const auto& [name, d] : {std::pair{"Y'", dy}, {"Cb", dcb}, {"Cr", dcr}}) {
      EXPECT_LE(d.meanAbsolute, bounds[i].meanAbsolute) << name << ", " << size << " bytes";
      EXPECT_GE(d.psnr, bounds[i].psnr) << name << ", " << size << " bytes";
      // Printed for passing runs too, so the distance to the bounds can be seen.
      std::printf("[ measured ] %s %-10s %s: mean abs %.2f, PSNR %.1f dB, %zu bytes\n", describe(mode).c_str(),
                  patterns()[i].name, name, d.meanAbsolute, d.psnr, size);
    }
  }
  tjDestroy(decompressor);
}

std::vector<VideoMode> jpegModes() {
  std::vector<VideoMode> modes;
  for (const VideoMode& mode : offeredModes(30))
    if (mode.format == PixelFormat::mjpg) modes.push_back(mode);
  return modes;
}

INSTANTIATE_TEST_SUITE_P(EverySize, JpegConversion, testing::ValuesIn(jpegModes()), modeName);

TEST(FrameConverter, JpegIsTheSameWhetherOrNotTheOutputHasRoomForTheWorstCase) {
  auto converter = converterFor({PixelFormat::mjpg, 640, 480, 30});
  ASSERT_NE(converter, nullptr);
  const Bytes frame = cameraFrame(patterns()[1], 2 * kW);
  Bytes roomy(converter->maxFrameSize());
  const std::size_t size = converter->convert(frame.data(), 2 * kW, roomy.data(), roomy.size());
  ASSERT_GT(size, 0u) << converter->lastError();
  // Exactly the JPEG's size is enough.
  Bytes tight(size + 16, 0x5A);
  ASSERT_EQ(converter->convert(frame.data(), 2 * kW, tight.data(), size), size) << converter->lastError();
  // The room given may decide how the JPEG gets into the buffer, but not a single byte of its
  // content.
  EXPECT_TRUE(std::equal(roomy.begin(), roomy.begin() + static_cast<long>(size), tight.begin()));
  EXPECT_TRUE(std::all_of(tight.begin() + static_cast<long>(size), tight.end(), [](auto b) { return b == 0x5A; }));
}

// ---- failures ----

TEST(FrameConverter, FailsCleanlyWhenTheOutputIsTooSmall) {
  struct Case {
    VideoMode mode;
    std::size_t capacity;  // SIZE_MAX: one byte less than the frame needs
  };
  const Case cases[] = {
      {{PixelFormat::uyvy, 1280, 720, 60}, SIZE_MAX}, {{PixelFormat::yuy2, 640, 480, 30}, SIZE_MAX},
      {{PixelFormat::nv12, 640, 360, 30}, SIZE_MAX},  {{PixelFormat::i420, 1280, 720, 30}, SIZE_MAX},
      {{PixelFormat::mjpg, 640, 480, 30}, SIZE_MAX},  {{PixelFormat::mjpg, 1280, 720, 30}, 1000},
      {{PixelFormat::yuy2, 640, 480, 30}, 0},
  };
  // Noise makes the JPEG large, so the 1000-byte case is far too small for it.
  const Bytes frame = cameraFrame(patterns()[3], 2 * kW);
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c.mode));
    auto converter = converterFor(c.mode);
    ASSERT_NE(converter, nullptr);
    std::size_t needed = converter->maxFrameSize();
    // A JPEG's size is known only after encoding, so it is encoded once with room for the maximum.
    // For raw formats the maximum is already the size needed.
    if (c.mode.format == PixelFormat::mjpg) {
      Bytes whole(needed);
      needed = converter->convert(frame.data(), 2 * kW, whole.data(), whole.size());
      ASSERT_GT(needed, 0u) << converter->lastError();
    }
    const std::size_t capacity = c.capacity == SIZE_MAX ? needed - 1 : c.capacity;
    // The buffer is really larger than the capacity claimed, so a write past the limit lands in
    // memory the test owns and can check.
    Bytes out(needed + 64, 0x5A);
    EXPECT_EQ(converter->convert(frame.data(), 2 * kW, out.data(), capacity), 0u);
    EXPECT_NE(converter->lastError().find(std::to_string(capacity) + " bytes"), std::string::npos)
        << converter->lastError();
    // The reason must name the size needed as well as the capacity given.
    EXPECT_NE(converter->lastError().find(std::to_string(needed)), std::string::npos) << converter->lastError();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0x5A; })) << "wrote into the buffer";
    // The next frame with room goes through and clears the reason.
    EXPECT_EQ(converter->convert(frame.data(), 2 * kW, out.data(), out.size()), needed);
    EXPECT_TRUE(converter->lastError().empty()) << converter->lastError();
  }
}

TEST(FrameConverter, FailsCleanlyOnAMissingOrShortSource) {
  auto converter = converterFor({PixelFormat::nv12, 640, 480, 30});
  ASSERT_NE(converter, nullptr);
  const Bytes frame = cameraFrame(patterns()[0], 2 * kW);
  Bytes out(converter->maxFrameSize(), 0x5A);
  // Two bytes less than the 2560 that a row of 1280 pixels takes, so rows would overlap.
  EXPECT_EQ(converter->convert(frame.data(), 2 * kW - 2, out.data(), out.size()), 0u);
  EXPECT_NE(converter->lastError().find("2558"), std::string::npos) << converter->lastError();
  EXPECT_EQ(converter->convert(nullptr, 2 * kW, out.data(), out.size()), 0u);
  EXPECT_FALSE(converter->lastError().empty());
  // The capacity is still the full size here, so the null pointer alone must cause the refusal.
  EXPECT_EQ(converter->convert(frame.data(), 2 * kW, nullptr, out.size()), 0u);
  EXPECT_FALSE(converter->lastError().empty());
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0x5A; }));
}

}  // namespace
