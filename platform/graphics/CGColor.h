#pragma once
// Immutable colours: red, green, blue and alpha in 0...1 in device RGB.

#include <cstddef>

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGGeometry.h"

using CGColorRef = const struct CGColor*;

CFTypeID CGColorGetTypeID();
// New references the caller owns. Components are clamped to 0...1.
CGColorRef CGColorCreateGenericRGB(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
CGColorRef CGColorCreateSRGB(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
CGColorRef CGColorCreateGenericGray(CGFloat gray, CGFloat alpha);
// `components` holds the space's components then alpha (four for RGB).
// nullptr without a space or components.
CGColorRef CGColorCreate(CGColorSpaceRef space, const CGFloat* components);
CGColorRef CGColorRetain(CGColorRef color);
void CGColorRelease(CGColorRef color);
// Four values (R, G, B, A) that live as long as the colour; nullptr for nullptr.
const CGFloat* CGColorGetComponents(CGColorRef color);
std::size_t CGColorGetNumberOfComponents(CGColorRef color);
CGFloat CGColorGetAlpha(CGColorRef color);
// The colour's space, borrowed.
CGColorSpaceRef CGColorGetColorSpace(CGColorRef color);
