#pragma once
// AppKit's graphics context: a wrapper of a CGContext that AppKit drawing
// (NSRectFill, colours' setFill, string drawing) draws into while it is the
// current context. The current context and the saved ones are per thread.

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CGContext.h"

class NSGraphicsContext final : public cf::Object {
 public:
  // A new wrapper the caller owns; it keeps the CGContext. Only unflipped
  // contexts (origin at the bottom left) are offered: nullptr for flipped,
  // and for a null or non-bitmap context.
  static cf::Ref<NSGraphicsContext*> graphicsContextWithCGContext(CGContextRef context, bool flipped);

  // This thread's current context, borrowed; nullptr when there is none.
  static NSGraphicsContext* currentContext();
  static void setCurrentContext(NSGraphicsContext* context);
  // Pushes the current context (and its graphics state) on this thread's
  // stack; restoreGraphicsState pops it, restores its state and makes it
  // current again. A restore without a save does nothing.
  static void saveGraphicsState();
  static void restoreGraphicsState();

  // Borrowed; lives as long as this wrapper.
  CGContextRef CGContext() const { return context_.get(); }
  bool isFlipped() const { return false; }
  void flushGraphics() { CGContextFlush(context_.get()); }

  static CFTypeID type();
  CFTypeID typeID() const override { return type(); }

 private:
  explicit NSGraphicsContext(cf::Ref<CGContextRef> context) : context_(std::move(context)) {}
  const cf::Ref<CGContextRef> context_;
};
