#pragma once
// Bitmap contexts: drawing into 32-bit RGB pixels in memory.

#include <cstddef>

#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGImage.h"

// A new context the caller owns, drawing into `data` (bytesPerRow × height
// bytes, kept by the caller for the context's life; bytesPerRow 0 means
// width × 4).
// Offered layouts: 8 bits per component, device RGB, alpha premultiplied or
// skipped, first or last, in the default (big-endian) or 32-bit big or little
// byte order. Among them:
//   kCGBitmapByteOrder32Little | kCGImageAlphaNoneSkipFirst   bytes B G R X ('BGRA')
//   kCGBitmapByteOrder32Big | kCGImageAlphaPremultipliedFirst bytes A R G B ('32ARGB')
// A skipped alpha byte is written as 0xFF. Anything else returns nullptr.
CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                   std::size_t bytesPerRow, CGColorSpaceRef space, UInt32 bitmapInfo);
