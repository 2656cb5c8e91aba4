/*
 * Keeps the current context and a stack of saved ones in thread-local references, which hold the
 * wrappers alive while they are in use. A save also pushes the graphics state inside the CGContext
 * itself, so saves and restores have to pair up on one thread.
 */
#include "platform/graphics/NSGraphicsContext.h"

#include <vector>

namespace {

// Owned by the thread they belong to.
thread_local cf::Ref<NSGraphicsContext*> current;
thread_local std::vector<cf::Ref<NSGraphicsContext*>> saved;

}  // namespace

cf::Ref<NSGraphicsContext*> NSGraphicsContext::graphicsContextWithCGContext(CGContextRef context, bool flipped) {
  if (flipped || !context || CFGetTypeID(context) != CGContextGetTypeID()) return nullptr;
  return cf::adopt(new NSGraphicsContext(cf::Ref<CGContextRef>::retain(context)));
}

NSGraphicsContext* NSGraphicsContext::currentContext() { return current.get(); }

void NSGraphicsContext::setCurrentContext(NSGraphicsContext* context) {
  current = cf::Ref<NSGraphicsContext*>::retain(context);
}

void NSGraphicsContext::saveGraphicsState() {
  if (current) CGContextSaveGState(current.get()->CGContext());
  // A null current context is pushed as well, so the matching restore brings back null.
  saved.push_back(current);
}

void NSGraphicsContext::restoreGraphicsState() {
  if (saved.empty()) return;
  current = std::move(saved.back());
  saved.pop_back();
  // The state is popped from the context just made current again, since that is where the save
  // pushed it.
  if (current) CGContextRestoreGState(current.get()->CGContext());
}

CFTypeID NSGraphicsContext::type() {
  static const CFTypeID id = cf::registerType("NSGraphicsContext");
  return id;
}
