#include "platform/graphics/CGBitmapContext.h"

#include "platform/graphics/BitmapContext.h"

using cg::BitmapContext;

CGContextRef CGBitmapContextCreate(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                   std::size_t bytesPerRow, CGColorSpaceRef space, UInt32 bitmapInfo) {
  BitmapContext* context = BitmapContext::create(data, width, height, bitsPerComponent, bytesPerRow, space, bitmapInfo);
  return context ? context->ref() : nullptr;
}

void* CGBitmapContextGetData(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  return c ? c->data() : nullptr;
}

std::size_t CGBitmapContextGetWidth(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  return c ? c->width() : 0;
}

std::size_t CGBitmapContextGetHeight(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  return c ? c->height() : 0;
}

std::size_t CGBitmapContextGetBytesPerRow(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  return c ? c->bytesPerRow() : 0;
}

std::size_t CGBitmapContextGetBitsPerComponent(CGContextRef context) { return BitmapContext::from(context) ? 8 : 0; }

std::size_t CGBitmapContextGetBitsPerPixel(CGContextRef context) { return BitmapContext::from(context) ? 32 : 0; }

CGBitmapInfo CGBitmapContextGetBitmapInfo(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  return c ? c->bitmapInfo() : 0;
}

CGColorSpaceRef CGBitmapContextGetColorSpace(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  return c ? c->colorSpace() : nullptr;
}
