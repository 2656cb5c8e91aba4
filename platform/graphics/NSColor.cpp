/*
 * Wraps an RGB CGColor as an AppKit colour object, with comparison, description and filling all
 * working on the wrapped colour. Every instance is made by colorWithRed, the only caller of the
 * private constructor.
 */
#include "platform/graphics/NSColor.h"

#include "platform/graphics/CGContext.h"
#include "platform/graphics/NSGraphicsContext.h"

cf::Ref<const NSColor*> NSColor::blackColor() { return colorWithRed(0, 0, 0, 1); }
cf::Ref<const NSColor*> NSColor::whiteColor() { return colorWithRed(1, 1, 1, 1); }

cf::Ref<const NSColor*> NSColor::colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  return cf::adopt<const NSColor*>(new NSColor(cf::adopt(CGColorCreateGenericRGB(red, green, blue, alpha))));
}

void NSColor::setFill() const {
  if (NSGraphicsContext* current = NSGraphicsContext::currentContext()) {
    CGContextSetFillColorWithColor(current->CGContext(), color_.get());
  }
}

CFTypeID NSColor::type() {
  static const CFTypeID id = cf::registerType("NSColor");
  return id;
}

// Reading four components relies on colorWithRed having built the colour from red, green, blue and
// alpha.
std::string NSColor::description() const {
  const CGFloat* c = CGColorGetComponents(color_.get());
  return "NSColor " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
         std::to_string(c[3]);
}

// The cast checks nothing, so the caller must already know that other is an NSColor.
bool NSColor::equals(const cf::Object& other) const {
  return CFEqual(static_cast<const NSColor&>(other).color_.get(), color_.get());
}

const NSColor* NSColor::from(CFTypeRef object) {
  if (!object || CFGetTypeID(object) != type()) return nullptr;
  return static_cast<const NSColor*>(static_cast<const cf::Object*>(object));
}
