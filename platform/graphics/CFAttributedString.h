#pragma once
// Immutable text with one set of attributes over all of it, as
// CFAttributedStringCreate makes. Also what an NSAttributedString is.

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFString.h"

using CFAttributedStringRef = const struct __CFAttributedString*;

// A new attributed string the caller owns; it keeps the string and a copy of
// the attributes (none for null attributes). nullptr for a null string.
CFAttributedStringRef CFAttributedStringCreate(CFAllocatorRef allocator, CFStringRef string,
                                               CFDictionaryRef attributes);
// Borrowed; nullptr for null.
CFStringRef CFAttributedStringGetString(CFAttributedStringRef string);
// The attributes at `location` (borrowed), with the range they cover; nullptr
// outside the string.
CFDictionaryRef CFAttributedStringGetAttributes(CFAttributedStringRef string, CFIndex location,
                                                CFRange* effectiveRange);
