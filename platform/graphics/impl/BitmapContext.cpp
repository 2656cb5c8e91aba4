#include "platform/graphics/impl/BitmapContext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/os/stdio.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMO_GRAPHICS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMO_GRAPHICS_SANITIZED 1
#endif
#if defined(__x86_64__) && !defined(VELMO_GRAPHICS_SANITIZED)
#include <emmintrin.h>
#endif

namespace cg {
namespace {

#if defined(__x86_64__) && !defined(VELMO_GRAPHICS_SANITIZED)
// `count` copies of `word` from `at` (4-byte aligned), the 16-byte aligned
// middle with non-temporal stores.
void streamFillWords(void* at, std::size_t count, std::uint32_t word) {
  auto* p = static_cast<std::uint8_t*>(at);
  for (; count > 0 && (reinterpret_cast<std::uintptr_t>(p) & 15) != 0; --count, p += 4) std::memcpy(p, &word, 4);
  const __m128i four = _mm_set1_epi32(static_cast<int>(word));
  for (; count >= 16; count -= 16, p += 64) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(p), four);
    _mm_stream_si128(reinterpret_cast<__m128i*>(p + 16), four);
    _mm_stream_si128(reinterpret_cast<__m128i*>(p + 32), four);
    _mm_stream_si128(reinterpret_cast<__m128i*>(p + 48), four);
  }
  for (; count >= 4; count -= 4, p += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(p), four);
  for (; count > 0; --count, p += 4) std::memcpy(p, &word, 4);
}
#endif

// Largest side accepted; keeps every pixel offset well inside a long.
constexpr std::size_t kMaxSide = 1 << 15;

unsigned div255(unsigned v) { return (v + 128 + ((v + 128) >> 8)) >> 8; }

UInt8 toByte(CGFloat v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 255;
  return static_cast<UInt8>(std::lround(v * 255));
}

// Pixel index of the first pixel centre at or right of `edge`.
long pixelEdge(CGFloat edge) {
  constexpr CGFloat kFar = 1e9;  // beyond any bitmap, and no overflow
  if (std::isnan(edge)) return 0;
  return static_cast<long>(std::ceil(std::clamp(edge, -kFar, kFar) - 0.5));
}

// A paint in the pixel's memory order, ready for blending.
struct Source {
  std::array<UInt8, 4> bytes;  // premultiplied, memory order; a skipped alpha byte reads 0xFF
  unsigned alpha;
  int skipped;  // index of a skipped alpha byte, or -1
};

Source sourceOf(const ChannelOrder& channels, const Paint& paint) {
  return {channels.pack(paint), paint[3], channels.hasAlpha ? -1 : channels.alpha};
}

// Source-over at `coverage`: each byte becomes
// (source × coverage + destination × (255 − source alpha × coverage)) / 255,
// with one rounding. Works on a copy of the pixel so that nothing is reloaded
// between byte stores.
[[gnu::always_inline]] inline void blendPixel(UInt8* p, const Source& source, unsigned coverage) {
  UInt8 d[4];
  std::memcpy(d, p, 4);
  const unsigned inverse = 255 - div255(source.alpha * coverage);
  for (int i = 0; i < 4; ++i) {
    d[i] = static_cast<UInt8>(std::min(255u, div255(source.bytes[i] * coverage + d[i] * inverse)));
  }
  if (source.skipped >= 0) d[source.skipped] = 0xFF;
  std::memcpy(p, d, 4);
}

// The four bytes of a pixel spread over four 16-bit lanes, and back.
std::uint64_t spread(std::uint32_t v) {
  std::uint64_t x = v;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  return (x | (x << 8)) & 0x00FF00FF00FF00FFull;
}
std::uint32_t gather(std::uint64_t x) {
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  return static_cast<std::uint32_t>(x | (x >> 16));
}

// An opaque paint over a pixel at `coverage`, all four bytes at once:
// (source × coverage + destination × (255 − coverage)) / 255 per lane, which
// stays below 2^16, so lanes never carry into each other.
[[gnu::always_inline]] inline void blendOpaque(UInt8* p, std::uint64_t source, std::uint32_t forced,
                                               unsigned coverage) {
  std::uint32_t d;
  std::memcpy(&d, p, 4);
  std::uint64_t x = source * coverage + spread(d) * (255 - coverage);
  x = ((x + ((x >> 8) & 0x00FF00FF00FF00FFull) + 0x0001000100010001ull) >> 8) & 0x00FF00FF00FF00FFull;
  d = gather(x) | forced;
  std::memcpy(p, &d, 4);
}

}  // namespace

Paint paintFromComponents(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  const UInt8 a = toByte(alpha);
  const CGFloat scale = a / 255.0;
  return {toByte(red * scale), toByte(green * scale), toByte(blue * scale), a};
}

CFTypeID BitmapContext::type() {
  static const CFTypeID id = cf::registerType("CGContext");
  return id;
}

BitmapContext* BitmapContext::from(CGContextRef context) {
  if (!context || CFGetTypeID(context) != type()) return nullptr;
  return static_cast<BitmapContext*>(reinterpret_cast<cf::Object*>(context));
}

BitmapContext* BitmapContext::create(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                     std::size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo info) {
  auto refuse = [&](const char* why) -> BitmapContext* {
    char line[256];
    std::snprintf(line, sizeof line,
                  "CGBitmapContextCreate: unsupported parameter combination (%s): %zu x %zu, %zu bits/component, "
                  "%zu bytes/row, bitmap info 0x%x\n",
                  why, width, height, bitsPerComponent, bytesPerRow, static_cast<unsigned>(info));
    os::write(os::standardError(), line);
    return nullptr;
  };
  const std::optional<ChannelOrder> channels = ChannelOrder::fromBitmapInfo(bitsPerComponent, info);
  if (!data) return refuse("memory");
  if (!channels) return refuse("pixel layout");
  if (CGColorSpaceGetNumberOfComponents(space) != 3) return refuse("colour space");
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return refuse("size");
  if (bytesPerRow == 0) bytesPerRow = width * 4;
  if (bytesPerRow < width * 4 || bytesPerRow > kMaxSide * 16) return refuse("bytes per row");

  return new BitmapContext(static_cast<UInt8*>(data), width, height, bytesPerRow, CGColorSpaceRetain(space), info,
                           *channels);
}

BitmapContext::BitmapContext(UInt8* data, std::size_t width, std::size_t height, std::size_t bytesPerRow,
                             CGColorSpaceRef space, CGBitmapInfo info, ChannelOrder channels)
    : data_(data),
      width_(width),
      height_(height),
      bytesPerRow_(bytesPerRow),
      space_(space),
      info_(info),
      channels_(channels),
      wordAligned_(reinterpret_cast<std::uintptr_t>(data) % 4 == 0 && bytesPerRow % 4 == 0) {
  state_.clip = bounds();
}

BitmapContext::~BitmapContext() { CGColorSpaceRelease(space_); }

void BitmapContext::restoreState() {
  if (saved_.empty()) return;
  state_ = saved_.back();
  saved_.pop_back();
}

DeviceRect BitmapContext::toDevice(CGRect rect) const {
  const long userBottom = pixelEdge(CGRectGetMinY(rect));
  const long userTop = pixelEdge(CGRectGetMaxY(rect));  // first user row above the rectangle
  const DeviceRect device{pixelEdge(CGRectGetMinX(rect)), memoryRow(userTop) + 1, pixelEdge(CGRectGetMaxX(rect)),
                          memoryRow(userBottom) + 1};
  return device.intersect(bounds());
}

void BitmapContext::fill(DeviceRect area, Paint paint) {
  area = area.intersect(state_.clip);
  if (area.empty() || paint[3] == 0) return;
  if (paint[3] == 255) return fillOpaque(area, paint);
  const Source source = sourceOf(channels_, paint);
  for (long row = area.top; row < area.bottom; ++row) {
    for (long column = area.left; column < area.right; ++column) blendPixel(pixel(column, row), source, 255);
  }
}

void BitmapContext::fillOpaque(DeviceRect area, Paint paint) {
  const std::array<UInt8, 4> bytes = channels_.pack(paint);
  const auto pixels = static_cast<std::size_t>(area.right - area.left);
  const std::size_t span = pixels * 4;
  if (bytes[0] == bytes[1] && bytes[0] == bytes[2] && bytes[0] == bytes[3]) {
    for (long row = area.top; row < area.bottom; ++row) std::memset(pixel(area.left, row), bytes[0], span);
    return;
  }
#if defined(__x86_64__) && !defined(VELMO_GRAPHICS_SANITIZED)
  // A whole card is filled at every frame tick, into a buffer the camera's
  // client read last, so it is not in this core's cache. Streaming stores
  // write such an area without reading every line in first; a small one is
  // left in the cache for the drawing that follows (the string store writes
  // words as fast as memset writes bytes). Sanitized builds take the
  // portable path so that every write stays visible to them.
  constexpr std::size_t kStreamFrom = 256 * 1024;
  std::uint32_t word;
  std::memcpy(&word, bytes.data(), 4);
  if (span * static_cast<std::size_t>(area.bottom - area.top) >= kStreamFrom) {
    for (long row = area.top; row < area.bottom; ++row) streamFillWords(pixel(area.left, row), pixels, word);
    _mm_sfence();  // the streamed lines are out before anyone reads the picture
    return;
  }
  for (long row = area.top; row < area.bottom; ++row) {
    void* destination = pixel(area.left, row);
    std::size_t count = pixels;
    asm volatile("rep stosl" : "+D"(destination), "+c"(count) : "a"(word) : "memory");
  }
#else
  // One row built by doubling copies, then copied to every other row.
  UInt8* first = pixel(area.left, area.top);
  std::memcpy(first, bytes.data(), 4);
  for (std::size_t done = 4; done < span;) {
    const std::size_t chunk = std::min(done, span - done);
    std::memcpy(first + done, first, chunk);
    done += chunk;
  }
  for (long row = area.top + 1; row < area.bottom; ++row) std::memcpy(pixel(area.left, row), first, span);
#endif
}

void BitmapContext::blendGlyph(const GlyphBitmap& glyph, long left, long top, Paint paint, DeviceRect clip) {
  if (paint[3] == 0) return;
  const DeviceRect area =
      DeviceRect{left, top, left + glyph.width, top + glyph.rows}.intersect(clip).intersect(state_.clip);
  if (area.empty()) return;
  // A local copy, because byte stores into the pixels may alias any member.
  const Source source = sourceOf(channels_, paint);
  const bool opaque = paint[3] == 255;
  std::uint32_t solid;
  std::memcpy(&solid, source.bytes.data(), 4);
  const std::uint64_t spreadSource = spread(solid);
  std::uint32_t forced = 0;  // a skipped alpha byte always reads opaque
  if (source.skipped >= 0) reinterpret_cast<UInt8*>(&forced)[source.skipped] = 0xFF;
  for (const GlyphBitmap::Span& span : glyph.spans) {
    const long row = top + span.row;
    if (row < area.top || row >= area.bottom) continue;
    const long from = std::max(left + span.start, area.left);
    const long to = std::min(left + span.start + span.length, area.right);
    if (from >= to) continue;
    UInt8* p = pixel(from, row);
    const UInt8* coverage = glyph.coverage.data() + span.row * glyph.width + (from - left);
    if (!opaque) {
      for (long x = from; x < to; ++x, p += 4) blendPixel(p, source, *coverage++);
    } else if (span.solid && wordAligned_) {
      std::fill_n(reinterpret_cast<std::uint32_t*>(p), to - from, solid);
    } else if (span.solid) {
      for (long x = from; x < to; ++x, p += 4) std::memcpy(p, &solid, 4);
    } else {
      for (long x = from; x < to; ++x, p += 4) blendOpaque(p, spreadSource, forced, *coverage++);
    }
  }
}

}  // namespace cg
