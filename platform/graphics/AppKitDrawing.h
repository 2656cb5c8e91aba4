#pragma once
// The AppKit drawing classes and calls of the graphics stand-in: colours,
// fonts, paragraph styles, graphics contexts, rectangle fills and string
// drawing.

#include "platform/graphics/CoreText.h"
#include "platform/graphics/NSAttributedString.h"
#include "platform/graphics/NSColor.h"
#include "platform/graphics/NSFont.h"
#include "platform/graphics/NSGraphics.h"
#include "platform/graphics/NSGraphicsContext.h"
#include "platform/graphics/NSMutableParagraphStyle.h"
#include "platform/graphics/NSParagraphStyle.h"
#include "platform/graphics/NSStringDrawing.h"
