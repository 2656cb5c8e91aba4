#pragma once
// A paragraph style whose settings can be changed.

#include "platform/graphics/NSParagraphStyle.h"

class NSMutableParagraphStyle final : public NSParagraphStyle {
 public:
  // A new reference to a style with the default settings.
  static cf::Ref<NSMutableParagraphStyle*> create();

  void setAlignment(NSTextAlignment alignment) { alignment_.store(alignment, std::memory_order_relaxed); }
  void setLineBreakMode(NSLineBreakMode mode) { lineBreakMode_.store(mode, std::memory_order_relaxed); }

 private:
  NSMutableParagraphStyle() = default;
};
