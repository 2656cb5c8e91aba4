#pragma once
// The stamp the reference sender writes into the top rows of each frame: a
// frame counter and the send time, as black and white luma blocks, so that a
// receiver can measure latency and spot lost or repeated frames even after
// the frame was converted to another pixel format.
//
// Layout: one row of 8 x 8-pixel blocks across the top of the picture (rows
// 0 to 7). Block i carries bit i: luma 16 for 0, luma 235 for 1, chroma 128.
// Bits 0-15 are a fixed start marker, bits 16-47 the frame counter, bits
// 48-111 the send time, bits 112-127 a CRC-16 over counter and time (all most
// significant bit first); blocks 128 to 159 are black. Decoding averages the
// centre 4 x 4 pixels of each block and decides by a luma threshold; a frame
// without the marker or with a wrong checksum decodes to nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmo::camera {

class FrameStamp {
 public:
  static constexpr int kBlockSize = 8;
  static constexpr int kBitCount = 128;
  static constexpr int kMinimumWidth = kBlockSize * kBitCount;  // 1024 pixels
  // Rows 0-7 carry the bits; the frame sources keep rows 8-15 as a black guard
  // band, so the moving part of the test pattern starts at row kReservedRows.
  static constexpr int kStampRows = kBlockSize;
  static constexpr int kReservedRows = 2 * kBlockSize;
  static constexpr std::uint16_t kStartMarker = 0xA53C;
  static constexpr std::uint8_t kLumaZero = 16;
  static constexpr std::uint8_t kLumaOne = 235;

  std::uint32_t frameCounter = 0;
  std::uint64_t sendTimeNanos = 0;  // CLOCK_MONOTONIC

  bool operator==(const FrameStamp&) const = default;

  // Writes rows 0-7 of a '2vuy' picture of `width` pixels (even, at least
  // kMinimumWidth) whose rows are `bytesPerRow` apart; `frame` must hold at
  // least kStampRows rows.
  void encode2vuy(std::span<std::uint8_t> frame, int width = 1280, std::size_t bytesPerRow = 2560) const;

  // Reads the stamp back from a '2vuy' picture (Cb, Y0, Cr, Y1 per pixel pair).
  static std::optional<FrameStamp> decode2vuy(std::span<const std::uint8_t> frame, int width = 1280,
                                              std::size_t bytesPerRow = 2560);
  // Reads the stamp back from a 32-bit BGRA picture (B, G, R, A per pixel).
  static std::optional<FrameStamp> decodeBgra(std::span<const std::uint8_t> frame, int width = 1280,
                                              std::size_t bytesPerRow = 5120);

  // CLOCK_MONOTONIC in nanoseconds: the clock of the camera's host time here.
  static std::uint64_t monotonicNanos();

  static std::uint16_t checksum(std::uint32_t frameCounter, std::uint64_t sendTimeNanos);
};

}  // namespace velmo::camera
