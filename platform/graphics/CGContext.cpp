/*
 * Implements the context calls on top of BitmapContext. Calls that draw or touch state first turn
 * the reference into a BitmapContext with from() and do nothing if that gives nullptr. The fill
 * colour sits in the current graphics state, while the text matrix is reached through the context
 * itself.
 */
#include "platform/graphics/CGContext.h"

#include "platform/graphics/impl/BitmapContext.h"

using cg::BitmapContext;

CFTypeID CGContextGetTypeID() { return BitmapContext::type(); }

void CGContextSaveGState(CGContextRef context) {
  if (BitmapContext* c = BitmapContext::from(context)) c->saveState();
}

void CGContextRestoreGState(CGContextRef context) {
  if (BitmapContext* c = BitmapContext::from(context)) c->restoreState();
}

void CGContextSetRGBFillColor(CGContextRef context, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  if (BitmapContext* c = BitmapContext::from(context))
    c->state().fill = cg::paintFromComponents(red, green, blue, alpha);
}

void CGContextSetFillColorWithColor(CGContextRef context, CGColorRef color) {
  const CGFloat* rgba = CGColorGetComponents(color);
  // A null colour has no components and leaves the current fill as it was.
  if (rgba) CGContextSetRGBFillColor(context, rgba[0], rgba[1], rgba[2], rgba[3]);
}

void CGContextFillRect(CGContextRef context, CGRect rect) {
  if (BitmapContext* c = BitmapContext::from(context)) c->fill(c->toDevice(rect), c->state().fill);
}

void CGContextSetTextMatrix(CGContextRef context, CGAffineTransform matrix) {
  if (BitmapContext* c = BitmapContext::from(context)) c->textMatrix() = matrix;
}

void CGContextSetTextPosition(CGContextRef context, CGFloat x, CGFloat y) {
  // Only the translation changes; a, b, c and d stay as CGContextSetTextMatrix left them.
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
