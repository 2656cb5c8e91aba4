/*
 * Lays a received payload onto a picture row by row, blackening what the payload does not reach,
 * and tells when that copy can be skipped because the payload already has the picture's layout.
 */
#include "framelink/FramePicture.h"

#include <algorithm>
#include <cstring>

namespace framelink {
namespace {

// '2vuy' black (Cb 128, Y' 16, Cr 128, Y' 16) from byte `from` to `to` of a row.
void fillBlack2vuy(std::uint8_t* row, std::size_t from, std::size_t to) {
  static constexpr std::uint8_t kBlackPair[4] = {0x80, 0x10, 0x80, 0x10};
  // The pattern follows the position in the row, so a fill starting at byte 5 begins with 0x10, a
  // Y' byte.
  for (std::size_t i = from; i < to; ++i) row[i] = kBlackPair[i % 4];
}

}  // namespace

void copyPayloadToPicture(ByteView payload, std::uint8_t* base, std::size_t bytesPerRow, std::size_t height) {
  const std::size_t rowBytes = std::min(kFrameBytesPerRow, bytesPerRow);
  const std::uint8_t* source = payload.data();
  const std::size_t available = payload.size();
  if (bytesPerRow == rowBytes && rowBytes == kFrameBytesPerRow && available >= rowBytes * height) {
    std::memcpy(base, source, rowBytes * height);
    return;
  }
  for (std::size_t row = 0; row < height; ++row) {
    const std::size_t offset = row * kFrameBytesPerRow;
    // For a payload of 2,570 bytes, row 1 starts at offset 2,560: 10 bytes are copied and the rest
    // is blackened. Row padding beyond `rowBytes` is left untouched.
    const std::size_t copied = offset < available ? std::min(rowBytes, available - offset) : 0;
    std::uint8_t* target = base + row * bytesPerRow;
    if (copied) std::memcpy(target, source + offset, copied);
    if (copied < rowBytes) fillBlack2vuy(target, copied, rowBytes);
  }
}

bool payloadIsPicture(std::size_t length, std::size_t bytesPerRow, std::size_t height) {
  return bytesPerRow == kFrameBytesPerRow && height > 0 && length == kFrameBytesPerRow * height;
}

}  // namespace framelink
