/*
 * Passes the request on to BitmapContext::create and returns the reference of the context it
 * makes, or nullptr when it makes none.
 */
#include "platform/graphics/CGBitmapContext.h"

#include "platform/graphics/impl/BitmapContext.h"

using cg::BitmapContext;

CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                   std::size_t bytesPerRow, CGColorSpaceRef space, UInt32 bitmapInfo) {
  BitmapContext* context = BitmapContext::create(data, width, height, bitsPerComponent, bytesPerRow, space, bitmapInfo);
  return context ? context->ref() : nullptr;
}
