#pragma once
// Attribute names of AppKit's string drawing.

#include "platform/corefoundation/CFString.h"

// A font (CTFontRef, which NSFont is). The same name as kCTFontAttributeName.
extern const CFStringRef NSFontAttributeName;
// An NSColor (a CGColorRef is taken as well).
extern const CFStringRef NSForegroundColorAttributeName;
// An NSParagraphStyle.
extern const CFStringRef NSParagraphStyleAttributeName;
