/*
 * Creates both system fonts through CoreText and adopts the new references, so no extra retain is
 * left over.
 */
#include "platform/graphics/NSFont.h"

cf::Ref<CTFontRef> NSFont::systemFontOfSize(CGFloat size) {
  return cf::adopt(CTFontCreateUIFontForLanguage(kCTFontUIFontSystem, size, nullptr));
}

cf::Ref<CTFontRef> NSFont::boldSystemFontOfSize(CGFloat size) {
  return cf::adopt(CTFontCreateUIFontForLanguage(kCTFontUIFontEmphasizedSystem, size, nullptr));
}
