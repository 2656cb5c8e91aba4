#include "platform/graphics/CTStringAttributes.h"

// The font attribute is shared with AppKit, whose fonts are CoreText fonts.
const CFStringRef kCTFontAttributeName = CFSTR("NSFont");
const CFStringRef kCTForegroundColorAttributeName = CFSTR("CTForegroundColor");
const CFStringRef kCTForegroundColorFromContextAttributeName = CFSTR("CTForegroundColorFromContext");
