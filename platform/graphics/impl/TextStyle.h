#pragma once
// What a text attributes dictionary asks for, resolved once for drawing:
// font, colour and paragraph settings, with the platform's defaults for what
// is missing. Accepts CoreText's and AppKit's attribute names alike.

#include "platform/corefoundation/CFDictionary.h"
#include "platform/graphics/CTFont.h"
#include "platform/graphics/NSParagraphStyle.h"
#include "platform/graphics/impl/BitmapContext.h"

namespace cg {

struct TextStyle {
  cf::Ref<CTFontRef> font;  // nullptr only when no font is installed
  Paint color{0, 0, 0, 255};
  bool colorFromContext = false;  // glyphs take the context's fill colour
  NSTextAlignment alignment = NSTextAlignmentNatural;
  NSLineBreakMode lineBreakMode = NSLineBreakByWordWrapping;

  static TextStyle from(CFDictionaryRef attributes);
  // The colour to draw with in `context`.
  Paint paint(BitmapContext& context) const { return colorFromContext ? context.state().fill : color; }
};

}  // namespace cg
