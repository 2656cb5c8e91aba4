#pragma once
// Everything of the CoreText stand-in, for code that includes the framework whole.

#include "platform/graphics/CFAttributedString.h"
#include "platform/graphics/CTFont.h"
#include "platform/graphics/CTLine.h"
#include "platform/graphics/CTStringAttributes.h"
#include "platform/graphics/CoreGraphics.h"
