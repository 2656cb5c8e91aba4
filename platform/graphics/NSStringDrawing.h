#pragma once
// AppKit's string drawing into the current graphics context (NSString's
// drawAtPoint:withAttributes: and drawInRect:withAttributes:). Strings are
// CFStrings, which NSStrings are. Attributes: NSFontAttributeName (default
// Helvetica's closest face, 12 points), NSForegroundColorAttributeName
// (default black), NSParagraphStyleAttributeName (alignment, line breaking).
// Nothing is drawn without a current context or a string.

#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFString.h"
#include "platform/graphics/NSGraphics.h"

// The text's lower left corner (below the last line's descent) at `point`;
// one line per paragraph.
void NSStringDrawAtPoint(CFStringRef string, NSPoint point, CFDictionaryRef attributes);
// The first line's top (its ascent above the baseline) at the rectangle's top
// edge, each line aligned within the rectangle's width as the paragraph style
// says, lines wrapped at word boundaries to the width; clipped to the
// rectangle.
void NSStringDrawInRect(CFStringRef string, NSRect rect, CFDictionaryRef attributes);
// The size the text takes when drawn at a point.
NSSize NSStringSizeWithAttributes(CFStringRef string, CFDictionaryRef attributes);
