/*
 * Writes a frame counter and a send time into the top rows of a picture as black and white blocks,
 * and reads them back. Encoding goes through toBits, which lays out marker, counter, time and
 * checksum, and then paints one block per bit. Decoding runs the other way: decodeWith samples the
 * blocks through a luma function for the pixel format, and fromBits checks marker and checksum.
 * Both directions first ask fits whether the picture is large enough; if not, encoding leaves the
 * picture untouched and decoding returns nothing.
 */
#include "tools/camera-client/FrameStamp.h"

#include <array>
#include <cstring>
#include <ctime>

namespace velmo::camera {
namespace {

using Bits = std::array<bool, FrameStamp::kBitCount>;

// The widths 16 + 32 + 64 + 16 fill the 128 bits exactly. fromBits takes the fields in this same
// order, so the two must change together.
Bits toBits(const FrameStamp& stamp) {
  Bits bits{};
  int at = 0;
  auto put = [&](std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bits[static_cast<std::size_t>(at++)] = ((value >> i) & 1U) != 0;
  };
  put(FrameStamp::kStartMarker, 16);
  put(stamp.frameCounter, 32);
  put(stamp.sendTimeNanos, 64);
  put(FrameStamp::checksum(stamp.frameCounter, stamp.sendTimeNanos), 16);
  return bits;
}

std::optional<FrameStamp> fromBits(const Bits& bits) {
  int at = 0;
  auto take = [&](int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 1) | (bits[static_cast<std::size_t>(at++)] ? 1U : 0U);
    return value;
  };
  // Each take moves `at` on, so the fields have to be read in sequence. The marker turns away most
  // unstamped pictures before the checksum is computed.
  if (take(16) != FrameStamp::kStartMarker) return std::nullopt;
  FrameStamp stamp;
  stamp.frameCounter = static_cast<std::uint32_t>(take(32));
  stamp.sendTimeNanos = take(64);
  if (take(16) != FrameStamp::checksum(stamp.frameCounter, stamp.sendTimeNanos)) return std::nullopt;
  return stamp;
}

constexpr int kThreshold = (FrameStamp::kLumaZero + FrameStamp::kLumaOne) / 2;  // 125
// Centre of each block: pixels 2..5 of 0..7 in both directions.
constexpr int kSampleFrom = 2;
constexpr int kSampleTo = 6;

// The last row needs its pixels but no padding: for 1280 pixels of 2 bytes in rows of 2560, that
// is 2560 x 7 + 2560 = 20,480 bytes.
bool fits(std::span<const std::uint8_t> frame, int width, std::size_t bytesPerRow, std::size_t bytesPerPixel) {
  if (width < FrameStamp::kMinimumWidth) return false;
  if (bytesPerRow < static_cast<std::size_t>(width) * bytesPerPixel) return false;
  const std::size_t needed =
      bytesPerRow * (FrameStamp::kStampRows - 1) + static_cast<std::size_t>(width) * bytesPerPixel;
  return frame.size() >= needed;
}

// `lumaAt(row, x)` returns the luma of one pixel. The highest x asked for is 127 x 8 + 5 = 1021,
// inside the minimum width of 1024.
template <typename LumaAt>
std::optional<FrameStamp> decodeWith(LumaAt lumaAt) {
  Bits bits{};
  for (int bit = 0; bit < FrameStamp::kBitCount; ++bit) {
    int sum = 0;
    for (int row = kSampleFrom; row < kSampleTo; ++row) {
      for (int col = kSampleFrom; col < kSampleTo; ++col) sum += lumaAt(row, bit * FrameStamp::kBlockSize + col);
    }
    const int samples = (kSampleTo - kSampleFrom) * (kSampleTo - kSampleFrom);
    // Comparing sums avoids a division: 16 samples must exceed 125 x 16 = 2000. A block of luma
    // 235 sums to 3760, one of luma 16 to 256; a tie reads as 0.
    bits[static_cast<std::size_t>(bit)] = sum > kThreshold * samples;
  }
  return fromBits(bits);
}

}  // namespace

std::uint16_t FrameStamp::checksum(std::uint32_t frameCounter, std::uint64_t sendTimeNanos) {
  // CRC-16/CCITT-FALSE over the 12 bytes, most significant first.
  std::uint8_t bytes[12];
  // Shifts rather than a memory copy give the same byte order on each machine.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(frameCounter >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(sendTimeNanos >> (56 - 8 * i));
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : bytes) {
    // Each byte enters at the top of the register, and its bits are then shifted out one by one.
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int i = 0; i < 8; ++i) {
      crc =
          (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

void FrameStamp::encode2vuy(std::span<std::uint8_t> frame, int width, std::size_t bytesPerRow) const {
  // An odd width would split a pixel pair, which shares its chroma.
  if (width % 2 != 0 || !fits(frame, width, bytesPerRow, 2)) return;
  const Bits bits = toBits(*this);
  std::uint8_t* row0 = frame.data();
  const int blocks = width / kBlockSize;
  for (int block = 0; block < blocks; ++block) {
    // Blocks past the last bit are painted black: 128 to 159 at 1280 pixels.
    const bool one = block < kBitCount && bits[static_cast<std::size_t>(block)];
    const std::uint8_t luma = one ? kLumaOne : kLumaZero;
    std::uint8_t* at = row0 + static_cast<std::size_t>(block) * kBlockSize * 2;
    for (int pair = 0; pair < kBlockSize / 2; ++pair) {
      at[4 * pair + 0] = 128;
      at[4 * pair + 1] = luma;
      at[4 * pair + 2] = 128;
      at[4 * pair + 3] = luma;
    }
  }
  // Pixels right of the last whole block (widths not a multiple of 8) stay as they are.
  const std::size_t rowBytes = static_cast<std::size_t>(blocks) * kBlockSize * 2;
  // Only the first row is painted pixel by pixel; the other seven are copies of it. fits has
  // ensured that rows do not overlap.
  for (int row = 1; row < kStampRows; ++row)
    std::memcpy(row0 + bytesPerRow * static_cast<std::size_t>(row), row0, rowBytes);
}

std::optional<FrameStamp> FrameStamp::decode2vuy(std::span<const std::uint8_t> frame, int width,
                                                 std::size_t bytesPerRow) {
  if (!fits(frame, width, bytesPerRow, 2)) return std::nullopt;
  const std::uint8_t* data = frame.data();
  return decodeWith([&](int row, int x) {
    // Luma sits in the odd bytes: pixel 3 is at byte 7 of its row.
    return static_cast<int>(data[bytesPerRow * static_cast<std::size_t>(row) + 2 * static_cast<std::size_t>(x) + 1]);
  });
}

std::optional<FrameStamp> FrameStamp::decodeBgra(std::span<const std::uint8_t> frame, int width,
                                                 std::size_t bytesPerRow) {
  if (!fits(frame, width, bytesPerRow, 4)) return std::nullopt;
  const std::uint8_t* data = frame.data();
  // The weights 29 + 150 + 77 add up to 256, so a grey keeps its value: 235 in all three channels
  // gives 235.
  return decodeWith([&](int row, int x) {
    const std::uint8_t* p = data + bytesPerRow * static_cast<std::size_t>(row) + 4 * static_cast<std::size_t>(x);
    // BT.601 luma weights in 1/256; the threshold suits both video-range and
    // full-range conversions (16/235 or 0/255 luma).
    return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;
  });
}

// The clock's starting point is arbitrary, so a stamped time can be compared only with readings of
// this clock on the same running system.
std::uint64_t FrameStamp::monotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace velmo::camera
