#pragma once
// Everything of the CoreGraphics stand-in, for code that includes the framework whole.

#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGGeometry.h"
#include "platform/graphics/CGImage.h"
