/*
 * Works out the row length and total size of single-plane pixel buffers and reads integer
 * attributes from dictionaries. Both geometry builders run the same checks; the one given an
 * alignment rounds the row up and passes it to the one given a row length, which alone fills the
 * result. On failure the output is left untouched.
 */
#include "platform/corevideo/impl/BufferGeometry.h"

#include "platform/corefoundation/CFArray.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corevideo/CVPixelBuffer.h"

namespace cv {

std::size_t bytesPerPixel(OSType format) {
  switch (format) {
    case kCVPixelFormatType_422YpCbCr8:
    case kCVPixelFormatType_422YpCbCr8_yuvs:
      return 2;
    case kCVPixelFormatType_32BGRA:
    case kCVPixelFormatType_32ARGB:
    case kCVPixelFormatType_32RGBA:
      return 4;
    default:
      return 0;
  }
}

namespace {

bool isPairedFormat(OSType format) {
  return format == kCVPixelFormatType_422YpCbCr8 || format == kCVPixelFormatType_422YpCbCr8_yuvs;
}

// The order decides the status: a zero side is reported before an unknown format, and that before
// an oversized side. Success is zero, so callers can test the result as a condition.
CVReturn checkSides(std::size_t width, std::size_t height, OSType format, BufferGeometry* out) {
  if (!out || width == 0 || height == 0) return kCVReturnInvalidArgument;
  if (bytesPerPixel(format) == 0) return kCVReturnInvalidPixelFormat;
  if (width > kMaximumSide || height > kMaximumSide) return kCVReturnInvalidSize;
  return kCVReturnSuccess;
}

std::size_t minimumRowBytes(std::size_t width, OSType format) {
  // An odd width takes a whole extra pair: width 5 counts as 6 pixels, 12 bytes.
  const std::size_t pixels = isPairedFormat(format) ? (width + 1) / 2 * 2 : width;
  return pixels * bytesPerPixel(format);
}

}  // namespace

CVReturn makeGeometry(std::size_t width, std::size_t height, OSType format, std::size_t alignment,
                      BufferGeometry* out) {
  if (CVReturn status = checkSides(width, height, format, out)) return status;
  if (alignment == 0 || alignment > 4096) return kCVReturnInvalidArgument;
  // A 100-pixel BGRA row is 400 bytes; with alignment 64, (400 + 63) / 64 * 64 gives 448.
  const std::size_t row = (minimumRowBytes(width, format) + alignment - 1) / alignment * alignment;
  return makeGeometryWithBytesPerRow(width, height, format, row, out);
}

CVReturn makeGeometryWithBytesPerRow(std::size_t width, std::size_t height, OSType format, std::size_t bytesPerRow,
                                     BufferGeometry* out) {
  if (CVReturn status = checkSides(width, height, format, out)) return status;
  // The upper bound is the widest 4-byte row plus the largest alignment, 32768 * 4 + 4096 = 135168
  // bytes.
  if (bytesPerRow < minimumRowBytes(width, format) || bytesPerRow > kMaximumSide * 4 + 4096) {
    return kCVReturnInvalidArgument;
  }
  *out = BufferGeometry{width, height, format, bytesPerPixel(format), bytesPerRow, bytesPerRow * height};
  return kCVReturnSuccess;
}

bool integerAttribute(CFDictionaryRef attributes, CFStringRef key, SInt64* value) {
  CFTypeRef found = CFDictionaryGetValue(attributes, key);
  if (found && CFGetTypeID(found) == CFArrayGetTypeID()) {
    found = CFArrayGetCount(static_cast<CFArrayRef>(found)) > 0
                ? CFArrayGetValueAtIndex(static_cast<CFArrayRef>(found), 0)
                : nullptr;
  }
  if (!found || CFGetTypeID(found) != CFNumberGetTypeID()) return false;
  // A fraction is cut; the value is still an answer.
  CFNumberGetValue(static_cast<CFNumberRef>(found), kCFNumberSInt64Type, value);
  return true;
}

std::size_t rowAlignment(CFDictionaryRef attributes) {
  SInt64 alignment = 0;
  // An alignment above 4096 also falls back to the default, so makeGeometry never refuses a value
  // that came from here.
  if (integerAttribute(attributes, kCVPixelBufferBytesPerRowAlignmentKey, &alignment) && alignment > 0 &&
      alignment <= 4096) {
    return static_cast<std::size_t>(alignment);
  }
  return kDefaultRowAlignment;
}

}  // namespace cv
