#pragma once
// Writes a test bitmap's picture to a PNG file, for looking at what a test
// drew: set VELMO_GRAPHICS_PNG_DIR and each dumping test leaves <name>.png there.

#include <string>

#include "tests/platform/graphics/TestBitmap.h"

namespace graphics_test {

// Writes only when VELMO_GRAPHICS_PNG_DIR is set; returns whether it wrote.
bool dumpPng(const TestBitmap& bitmap, const std::string& name);

}  // namespace graphics_test
