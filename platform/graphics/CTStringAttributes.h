#pragma once
// Attribute names of CoreText's attributed strings.

#include "platform/corefoundation/CFString.h"

// A CTFontRef. Without it lines use Helvetica (its closest face) at 12 points.
extern const CFStringRef kCTFontAttributeName;
// A CGColorRef. Without it glyphs are black.
extern const CFStringRef kCTForegroundColorAttributeName;
// A CFBoolean; when true, glyphs take the context's fill colour.
extern const CFStringRef kCTForegroundColorFromContextAttributeName;
