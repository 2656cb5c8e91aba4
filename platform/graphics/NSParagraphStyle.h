#pragma once
// Paragraph styles of AppKit's string drawing: alignment and line breaking.

#include <atomic>

#include "platform/corefoundation/CFBase.h"

enum NSTextAlignment : long {
  NSTextAlignmentLeft = 0,
  NSTextAlignmentRight = 1,
  NSTextAlignmentCenter = 2,
  NSTextAlignmentJustified = 3,  // drawn as left aligned
  NSTextAlignmentNatural = 4,    // left to right text: left aligned
};

enum NSLineBreakMode : unsigned long {
  NSLineBreakByWordWrapping = 0,
  NSLineBreakByCharWrapping = 1,  // wraps at words here as well
  NSLineBreakByClipping = 2,      // one line per paragraph, clipped
};

class NSParagraphStyle : public cf::Object {
 public:
  NSTextAlignment alignment() const { return alignment_.load(std::memory_order_relaxed); }
  NSLineBreakMode lineBreakMode() const { return lineBreakMode_.load(std::memory_order_relaxed); }

  static CFTypeID type();
  CFTypeID typeID() const override { return type(); }
  bool equals(const cf::Object& other) const override;
  // nullptr for anything that is not a paragraph style (mutable or not).
  static const NSParagraphStyle* from(CFTypeRef object);

 protected:
  NSParagraphStyle() = default;
  // Written by the mutable subclass; atomic, so a style set up on one queue
  // and drawn with on another is read whole.
  std::atomic<NSTextAlignment> alignment_{NSTextAlignmentNatural};
  std::atomic<NSLineBreakMode> lineBreakMode_{NSLineBreakByWordWrapping};
};
