#pragma once
// AppKit fonts. An NSFont is a CoreText font (the two are the same object on
// the platform), so these return CTFontRefs that serve as either.

#include "platform/corefoundation/CFString.h"
#include "platform/graphics/CTFont.h"

struct NSFont {
  // New references the caller owns; nullptr only when no font is installed.
  static cf::Ref<CTFontRef> systemFontOfSize(CGFloat size);
  static cf::Ref<CTFontRef> boldSystemFontOfSize(CGFloat size);
};
