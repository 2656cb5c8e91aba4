/*
 * Keeps one font and one colour in function-local statics, whose first-use initialisation is
 * thread-safe in C++.
 */
#include "extension/ExtensionProvider/StatusCardStyle.h"

#include "platform/graphics/NSFont.h"

CTFontRef textFont() {
  static const CTFontRef font = NSFont::systemFontOfSize(60).release();
  return font;
}

const NSColor* textColor() {
  static const NSColor* const color = NSColor::whiteColor().release();
  return color;
}
