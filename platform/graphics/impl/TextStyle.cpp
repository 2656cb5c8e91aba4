/*
 * Reads a text attributes dictionary into a TextStyle. Each value is checked for its type before
 * use, so a missing or unsuitable entry leaves the default from the struct, or the fallback font,
 * in place.
 */
#include "platform/graphics/impl/TextStyle.h"

#include "platform/corefoundation/CFBoolean.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CTStringAttributes.h"
#include "platform/graphics/NSAttributedString.h"
#include "platform/graphics/NSColor.h"
#include "platform/graphics/impl/Font.h"

namespace cg {
namespace {

bool colorOf(CFTypeRef value, Paint& paint) {
  CGColorRef color = nullptr;
  if (value && CFGetTypeID(value) == CGColorGetTypeID()) color = static_cast<CGColorRef>(value);
  if (const NSColor* ns = NSColor::from(value)) color = ns->CGColor();
  const CGFloat* c = CGColorGetComponents(color);
  // `paint` is left untouched on failure, which lets the caller try another attribute and still
  // keep its default.
  if (!c) return false;
  paint = paintFromComponents(c[0], c[1], c[2], c[3]);
  return true;
}

}  // namespace

TextStyle TextStyle::from(CFDictionaryRef attributes) {
  TextStyle style;
  CFTypeRef font = attributes ? CFDictionaryGetValue(attributes, kCTFontAttributeName) : nullptr;
  if (Font::from(font)) {
    // The dictionary only lends its font, so the style retains it; the font created below is
    // already owned and is adopted without another retain.
    style.font = cf::Ref<CTFontRef>::retain(static_cast<CTFontRef>(font));
  } else {
    style.font = cf::adopt(CTFontCreateWithName(CFSTR("Helvetica"), 12, nullptr));
  }
  if (attributes) {
    // CoreText's colour wins when both names are present; AppKit's is read only if the first gives
    // no colour.
    if (!colorOf(CFDictionaryGetValue(attributes, kCTForegroundColorAttributeName), style.color)) {
      colorOf(CFDictionaryGetValue(attributes, NSForegroundColorAttributeName), style.color);
    }
    CFTypeRef fromContext = CFDictionaryGetValue(attributes, kCTForegroundColorFromContextAttributeName);
    if (fromContext && CFGetTypeID(fromContext) == CFBooleanGetTypeID()) {
      style.colorFromContext = CFBooleanGetValue(static_cast<CFBooleanRef>(fromContext));
    }
    if (const NSParagraphStyle* paragraph =
            NSParagraphStyle::from(CFDictionaryGetValue(attributes, NSParagraphStyleAttributeName))) {
      style.alignment = paragraph->alignment();
      style.lineBreakMode = paragraph->lineBreakMode();
    }
  }
  return style;
}

}  // namespace cg
