/*
 * Defines the keys that callers use in string drawing's attribute dictionaries.
 */
#include "platform/graphics/NSAttributedString.h"

const CFStringRef NSFontAttributeName = CFSTR("NSFont");
const CFStringRef NSForegroundColorAttributeName = CFSTR("NSColor");
const CFStringRef NSParagraphStyleAttributeName = CFSTR("NSParagraphStyle");
