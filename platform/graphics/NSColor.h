#pragma once
// AppKit colours: immutable, device RGB, backed by a CGColor.

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CGColor.h"

class NSColor final : public cf::Object {
 public:
  // New references the caller owns.
  static cf::Ref<const NSColor*> blackColor();
  static cf::Ref<const NSColor*> whiteColor();
  static cf::Ref<const NSColor*> colorWithRed(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);

  // Borrowed; lives as long as this colour.
  CGColorRef CGColor() const { return color_.get(); }
  // Makes this the fill colour of the current graphics context (if any).
  void setFill() const;
  void set() const { setFill(); }

  static CFTypeID type();
  CFTypeID typeID() const override { return type(); }
  std::string description() const override;
  bool equals(const cf::Object& other) const override;
  // nullptr for anything that is not an NSColor.
  static const NSColor* from(CFTypeRef object);

 private:
  explicit NSColor(cf::Ref<CGColorRef> color) : color_(std::move(color)) {}
  const cf::Ref<CGColorRef> color_;
};
