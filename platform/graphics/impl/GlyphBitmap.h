#pragma once
// One rasterised glyph: 8-bit anti-aliased coverage, rows top first, placed
// relative to the pen position on the baseline, with its non-empty pixels
// listed as runs so that drawing skips empty pixels and fills solid ones
// without looking at each.

#include <cstdint>
#include <vector>

#include "platform/corefoundation/CFBase.h"

namespace cg {

struct GlyphBitmap {
  // Consecutive pixels of one row that are all fully covered (solid) or all
  // partly covered.
  struct Span {
    std::int32_t row;
    std::int32_t start;
    std::int32_t length;
    bool solid;
  };

  long left = 0;  // pixels from the pen to the first column
  long top = 0;   // pixels from the baseline up to the top edge of the first row
  long width = 0;
  long rows = 0;
  std::vector<UInt8> coverage;  // width × rows bytes
  std::vector<Span> spans;      // in row order

  // Fills `spans` from `coverage`.
  void findSpans();
};

}  // namespace cg
