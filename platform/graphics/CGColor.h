#pragma once
// Immutable colours: red, green, blue and alpha in 0...1 in device RGB.

#include <cstddef>

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGGeometry.h"

using CGColorRef = const struct CGColor*;

CFTypeID CGColorGetTypeID();
// A new reference the caller owns; components are clamped to 0...1.
CGColorRef CGColorCreateGenericRGB(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
// Four values (R, G, B, A) that live as long as the colour; nullptr for nullptr.
const CGFloat* CGColorGetComponents(CGColorRef color);
