#pragma once
// The status cards' font and colour: process-wide, made once on first use.

#include "platform/graphics/CTFont.h"
#include "platform/graphics/NSColor.h"

// The system font at 60 points (borrowed; lives as long as the process).
CTFontRef textFont();
// White (borrowed; lives as long as the process).
const NSColor* textColor();
