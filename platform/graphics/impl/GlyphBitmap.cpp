/*
 * Splits each row of a glyph's coverage into runs of solid or partly covered pixels, leaving out
 * the empty ones.
 */
#include "platform/graphics/impl/GlyphBitmap.h"

namespace cg {

void GlyphBitmap::findSpans() {
  spans.clear();
  for (long row = 0; row < rows; ++row) {
    const UInt8* line = coverage.data() + row * width;
    long x = 0;
    while (x < width) {
      if (line[x] == 0) {
        ++x;
        continue;
      }
      // The first pixel sets the kind of the run: 0 255 255 128 64 gives a solid span at 1 and a
      // partial one at 3, each of length 2.
      const bool solid = line[x] == 255;
      const long start = x;
      while (x < width && line[x] != 0 && (line[x] == 255) == solid) ++x;
      spans.push_back({static_cast<std::int32_t>(row), static_cast<std::int32_t>(start),
                       static_cast<std::int32_t>(x - start), solid});
    }
  }
}

}  // namespace cg
