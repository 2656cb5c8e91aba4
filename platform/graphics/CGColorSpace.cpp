/*
 * Makes device RGB colour spaces and counts references to them. Every create call allocates a new
 * object, though all of them compare equal, and the component count is given only after a type
 * check.
 */
#include "platform/graphics/CGColorSpace.h"

namespace {

// Immutable after creation.
class ColorSpace final : public cf::Object {
 public:
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CGColorSpace");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override { return "<CGColorSpace kCGColorSpaceDeviceRGB>"; }
  // Every device RGB space is the same space.
  bool equals(const cf::Object&) const override { return true; }
  // A constant, because equal objects must hash alike and all spaces are equal.
  CFHashCode hash() const override { return 3; }
};

bool isColorSpace(CGColorSpaceRef space) { return space && CFGetTypeID(space) == ColorSpace::type(); }

}  // namespace

CGColorSpaceRef CGColorSpaceCreateDeviceRGB() {
  return reinterpret_cast<CGColorSpaceRef>(static_cast<cf::Object*>(new ColorSpace));
}

CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space) {
  CFRetain(space);
  return space;
}

void CGColorSpaceRelease(CGColorSpaceRef space) { CFRelease(space); }

std::size_t CGColorSpaceGetNumberOfComponents(CGColorSpaceRef space) { return isColorSpace(space) ? 3 : 0; }
