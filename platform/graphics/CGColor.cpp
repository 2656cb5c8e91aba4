/*
 * Makes colour objects and gives out their components. Creation clamps the four numbers and stores
 * them with a device RGB space that the colour owns and releases; reading goes through impl, which
 * checks the object's type before casting. Nothing changes after construction, so the component
 * pointer holds until the colour is destroyed.
 */
#include "platform/graphics/CGColor.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// Immutable after creation.
class Color final : public cf::Object {
 public:
  Color(std::array<CGFloat, 4> rgba, CGColorSpaceRef space) : rgba_(rgba), space_(space) {}
  ~Color() override { CGColorSpaceRelease(space_); }
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CGColor");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override {
    char text[96];
    std::snprintf(text, sizeof text, "<CGColor [%g %g %g %g]>", rgba_[0], rgba_[1], rgba_[2], rgba_[3]);
    return text;
  }
  // Casts without a check, so `other` must already be known to be a colour.
  bool equals(const cf::Object& other) const override { return static_cast<const Color&>(other).rgba_ == rgba_; }
  CFHashCode hash() const override {
    CFHashCode h = 0;
    // Truncating loses detail: 0.5 and 0.499 both become 127 and collide here, while equals still
    // tells them apart by their exact values.
    for (CGFloat v : rgba_) h = h * 31 + static_cast<CFHashCode>(v * 255);
    return h;
  }
  const CGFloat* components() const { return rgba_.data(); }
  CGColorSpaceRef space() const { return space_; }

 private:
  const std::array<CGFloat, 4> rgba_;
  const CGColorSpaceRef space_;  // owned reference
};

const Color* impl(CGColorRef color) {
  if (!color || CFGetTypeID(color) != Color::type()) return nullptr;
  return static_cast<const Color*>(reinterpret_cast<const cf::Object*>(color));
}

CGFloat clamp(CGFloat v) { return v > 0 ? std::min<CGFloat>(v, 1) : 0; }  // NaN becomes 0

CGColorRef make(CGFloat r, CGFloat g, CGFloat b, CGFloat a) {
  auto* color = new Color({clamp(r), clamp(g), clamp(b), clamp(a)}, CGColorSpaceCreateDeviceRGB());
  return reinterpret_cast<CGColorRef>(static_cast<const cf::Object*>(color));
}

}  // namespace

CFTypeID CGColorGetTypeID() { return Color::type(); }

CGColorRef CGColorCreateGenericRGB(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha) {
  return make(red, green, blue, alpha);
}

const CGFloat* CGColorGetComponents(CGColorRef color) {
  const Color* c = impl(color);
  return c ? c->components() : nullptr;
}
