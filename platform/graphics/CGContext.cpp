#include "platform/graphics/CGContext.h"

#include "platform/graphics/BitmapContext.h"

using cg::BitmapContext;

CFTypeID CGContextGetTypeID() { return BitmapContext::type(); }

CGContextRef CGContextRetain(CGContextRef context) {
  CFRetain(context);
  return context;
}

void CGContextRelease(CGContextRef context) { CFRelease(context); }

void CGContextSaveGState(CGContextRef context) {
  if (BitmapContext* c = BitmapContext::from(context)) c->saveState();
}

void CGContextRestoreGState(CGContextRef context) {
  if (BitmapContext* c = BitmapContext::from(context)) c->restoreState();
}

void CGContextSetRGBFillColor(CGContextRef context, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  if (BitmapContext* c = BitmapContext::from(context)) c->state().fill = cg::paintFromComponents(red, green, blue, alpha);
}

void CGContextSetGrayFillColor(CGContextRef context, CGFloat gray, CGFloat alpha) {
  CGContextSetRGBFillColor(context, gray, gray, gray, alpha);
}

void CGContextSetFillColorWithColor(CGContextRef context, CGColorRef color) {
  const CGFloat* rgba = CGColorGetComponents(color);
  if (rgba) CGContextSetRGBFillColor(context, rgba[0], rgba[1], rgba[2], rgba[3]);
}

void CGContextFillRect(CGContextRef context, CGRect rect) {
  if (BitmapContext* c = BitmapContext::from(context)) c->fill(c->toDevice(rect), c->state().fill);
}

void CGContextFillRects(CGContextRef context, const CGRect* rects, std::size_t count) {
  if (!rects) return;
  for (std::size_t i = 0; i < count; ++i) CGContextFillRect(context, rects[i]);
}

void CGContextClearRect(CGContextRef context, CGRect rect) {
  if (BitmapContext* c = BitmapContext::from(context)) c->clear(c->toDevice(rect));
}

void CGContextClipToRect(CGContextRef context, CGRect rect) {
  if (BitmapContext* c = BitmapContext::from(context)) c->state().clip = c->state().clip.intersect(c->toDevice(rect));
}

CGRect CGContextGetClipBoundingBox(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  if (!c) return CGRectZero;
  const cg::DeviceRect clip = c->state().clip;
  if (clip.empty()) return CGRectZero;
  const auto height = static_cast<CGFloat>(c->height());
  return CGRectMake(clip.left, height - clip.bottom, clip.right - clip.left, clip.bottom - clip.top);
}

void CGContextSetTextMatrix(CGContextRef context, CGAffineTransform matrix) {
  if (BitmapContext* c = BitmapContext::from(context)) c->textMatrix() = matrix;
}

CGAffineTransform CGContextGetTextMatrix(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  return c ? c->textMatrix() : CGAffineTransformIdentity;
}

void CGContextSetTextPosition(CGContextRef context, CGFloat x, CGFloat y) {
  if (BitmapContext* c = BitmapContext::from(context)) {
    c->textMatrix().tx = x;
    c->textMatrix().ty = y;
  }
}

CGPoint CGContextGetTextPosition(CGContextRef context) {
  BitmapContext* c = BitmapContext::from(context);
  return c ? CGPointMake(c->textMatrix().tx, c->textMatrix().ty) : CGPointZero;
}

void CGContextFlush(CGContextRef) {}

void CGContextSynchronize(CGContextRef) {}
