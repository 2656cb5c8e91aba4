#pragma once
// Where red, green, blue and alpha sit in the memory of one 32-bit pixel,
// derived from a bitmap context's bitmap info.

#include <array>
#include <cstddef>
#include <optional>

#include "platform/graphics/CGImage.h"

namespace cg {

struct ChannelOrder {
  // Byte offsets within the 4-byte pixel.
  int red;
  int green;
  int blue;
  int alpha;
  // false: the alpha byte is skipped; drawing writes it as 0xFF (opaque).
  bool hasAlpha;

  // The layouts of 8-bit RGB with a premultiplied or skipped alpha byte, in
  // big- or little-endian 32-bit order; nothing for anything else.
  static std::optional<ChannelOrder> fromBitmapInfo(std::size_t bitsPerComponent, CGBitmapInfo info);

  // Memory bytes of a premultiplied R, G, B, A colour.
  std::array<UInt8, 4> pack(std::array<UInt8, 4> rgba) const {
    std::array<UInt8, 4> bytes{};
    bytes[red] = rgba[0];
    bytes[green] = rgba[1];
    bytes[blue] = rgba[2];
    bytes[alpha] = hasAlpha ? rgba[3] : 0xFF;
    return bytes;
  }
};

}  // namespace cg
