#pragma once
// Colour spaces. Only device RGB exists here: bitmap contexts and colours
// store 8-bit R, G, B (and alpha) without colour management.

#include <cstddef>

#include "platform/corefoundation/CFBase.h"

using CGColorSpaceRef = struct CGColorSpace*;

// A new reference the caller owns.
CGColorSpaceRef CGColorSpaceCreateDeviceRGB();
CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space);
void CGColorSpaceRelease(CGColorSpaceRef space);
// Colour components without alpha (3 for RGB); 0 for nullptr.
std::size_t CGColorSpaceGetNumberOfComponents(CGColorSpaceRef space);
