#include "platform/graphics/impl/ChannelOrder.h"

namespace cg {

std::optional<ChannelOrder> ChannelOrder::fromBitmapInfo(std::size_t bitsPerComponent, CGBitmapInfo info) {
  if (bitsPerComponent != 8 || (info & kCGBitmapFloatComponents)) return std::nullopt;
  const CGBitmapInfo known = kCGBitmapAlphaInfoMask | kCGBitmapByteOrderMask | kCGBitmapFloatComponents;
  if (info & ~known) return std::nullopt;

  const CGImageAlphaInfo alphaInfo = info & kCGBitmapAlphaInfoMask;
  bool alphaFirst;
  bool hasAlpha;
  switch (alphaInfo) {
    case kCGImageAlphaPremultipliedFirst:
      alphaFirst = true;
      hasAlpha = true;
      break;
    case kCGImageAlphaNoneSkipFirst:
      alphaFirst = true;
      hasAlpha = false;
      break;
    case kCGImageAlphaPremultipliedLast:
      alphaFirst = false;
      hasAlpha = true;
      break;
    case kCGImageAlphaNoneSkipLast:
      alphaFirst = false;
      hasAlpha = false;
      break;
    default:
      return std::nullopt;  // no alpha byte (24-bit), straight alpha, alpha only
  }

  // The default order of 32-bit pixels is big-endian: components in memory
  // in the order their names give.
  bool little;
  switch (info & kCGBitmapByteOrderMask) {
    case kCGBitmapByteOrderDefault:
    case kCGBitmapByteOrder32Big:
      little = false;
      break;
    case kCGBitmapByteOrder32Little:
      little = true;
      break;
    default:
      return std::nullopt;  // 16-bit orders do not fit 32-bit pixels
  }

  // Big-endian word A R G B (or R G B A); little-endian stores it reversed.
  ChannelOrder order = alphaFirst ? ChannelOrder{1, 2, 3, 0, hasAlpha} : ChannelOrder{0, 1, 2, 3, hasAlpha};
  if (little) {
    order.red = 3 - order.red;
    order.green = 3 - order.green;
    order.blue = 3 - order.blue;
    order.alpha = 3 - order.alpha;
  }
  return order;
}

}  // namespace cg
