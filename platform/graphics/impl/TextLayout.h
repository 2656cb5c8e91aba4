#pragma once
// Lines of text for a font: one per paragraph, or broken at spaces to fit a
// width.

#include <string_view>
#include <vector>

#include "platform/graphics/NSParagraphStyle.h"
#include "platform/graphics/impl/Font.h"

namespace cg {

// Breaks at every line feed; with a positive width and a wrapping mode also
// before the first word that would pass the width (a word wider than the
// width keeps a line of its own). The spaces at a break are dropped.
std::vector<GlyphRun> breakLines(const Font& font, std::string_view utf8, CGFloat width, NSLineBreakMode mode);

}  // namespace cg
