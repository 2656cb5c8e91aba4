#pragma once
// Writes a bitmap context's picture to a PNG file, for looking at what a test
// drew: set VELMO_GRAPHICS_PNG_DIR and each dumping test leaves <name>.png there.

#include <string>

#include "platform/graphics/CGContext.h"

namespace graphics_test {

// Writes only when VELMO_GRAPHICS_PNG_DIR is set; returns whether it wrote.
bool dumpPng(CGContextRef context, const std::string& name);

}  // namespace graphics_test
