#pragma once
// Geometry of one chunky (single-plane) pixel buffer, and the attribute
// reading that CVPixelBufferCreate and the pool share.

#include <cstddef>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/corevideo/CVReturn.h"

namespace cv {

struct BufferGeometry {
  std::size_t width = 0;
  std::size_t height = 0;
  OSType format = 0;
  std::size_t bytesPerPixel = 0;
  std::size_t bytesPerRow = 0;
  std::size_t dataSize = 0;  // bytesPerRow * height
};

// Rows start at multiples of this unless the attributes ask otherwise; for
// 1280-pixel rows of 2 or 4 bytes it adds nothing (2560 and 5120 bytes).
inline constexpr std::size_t kDefaultRowAlignment = 64;
// Larger sides are refused (kCVReturnInvalidSize), which also keeps every
// size computation far from overflow.
inline constexpr std::size_t kMaximumSide = 32768;

// 0 for a format this stand-in does not support.
std::size_t bytesPerPixel(OSType format);

// Rows of width * bytesPerPixel bytes rounded up to `rowAlignment` (a '2vuy'
// row always holds whole pixel pairs).
CVReturn makeGeometry(std::size_t width, std::size_t height, OSType format, std::size_t rowAlignment,
                      BufferGeometry* out);
// The same with rows of a given length (at least one row of pixels).
CVReturn makeGeometryWithBytesPerRow(std::size_t width, std::size_t height, OSType format, std::size_t bytesPerRow,
                                     BufferGeometry* out);

// An integer attribute: a CFNumber, or the first number of a CFArray.
// False when absent or of another type.
bool integerAttribute(CFDictionaryRef attributes, CFStringRef key, SInt64* value);
// kCVPixelBufferBytesPerRowAlignmentKey when present and positive, else the default.
std::size_t rowAlignment(CFDictionaryRef attributes);

}  // namespace cv
