#include "platform/graphics/impl/GlyphPainter.h"

#include <cmath>

namespace cg {
namespace {

long nearestPixel(CGFloat v) {
  constexpr CGFloat kFar = 1e9;  // beyond any bitmap, and no overflow
  if (std::isnan(v)) return 0;
  return std::lround(std::clamp(v, -kFar, kFar));
}

}  // namespace

void paintGlyphRun(BitmapContext& context, const Font& font, const GlyphRun& run, CGPoint origin, Paint paint,
                   DeviceRect clip) {
  if (run.glyphs.empty() || paint[3] == 0 || clip.empty()) return;
  const std::vector<std::shared_ptr<const GlyphBitmap>> bitmaps = font.face().render(run.glyphs, font.size());
  const long baseline = nearestPixel(origin.y);
  for (std::size_t i = 0; i < bitmaps.size(); ++i) {
    const GlyphBitmap& glyph = *bitmaps[i];
    if (glyph.width == 0 || glyph.rows == 0) continue;
    const long left = nearestPixel(origin.x + run.glyphs[i].x) + glyph.left;
    // The glyph's first row spans user rows baseline + top - 1 ... baseline + top.
    const long top = context.memoryRow(baseline + glyph.top - 1);
    context.blendGlyph(glyph, left, top, paint, clip);
  }
}

}  // namespace cg
