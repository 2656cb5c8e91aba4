#pragma once
// One line of laid-out text, made from an attributed string. Immutable; any
// thread.

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CFAttributedString.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGGeometry.h"

using CTLineRef = const struct __CTLine*;

// A new line the caller owns: the string's glyphs in its font
// (kCTFontAttributeName) and colour (kCTForegroundColorAttributeName), with
// advances and pair kerning, unbroken. nullptr for a null string.
CTLineRef CTLineCreateWithAttributedString(CFAttributedStringRef string);
// Draws the line with its baseline origin at the context's text position,
// then moves the text position along by the line's width.
void CTLineDraw(CTLineRef line, CGContextRef context);
// The line's width; the font's ascent, descent and leading where asked.
double CTLineGetTypographicBounds(CTLineRef line, CGFloat* ascent, CGFloat* descent, CGFloat* leading);
CFIndex CTLineGetGlyphCount(CTLineRef line);
