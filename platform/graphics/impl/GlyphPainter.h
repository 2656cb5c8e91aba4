#pragma once
// Paints laid-out glyphs into a bitmap context: anti-aliased coverage blended
// over the pixels with the text colour.

#include "platform/graphics/impl/BitmapContext.h"
#include "platform/graphics/impl/Font.h"

namespace cg {

// `origin` is the run's pen start on the baseline in user space. Glyphs are
// placed on whole pixels (nearest); only pixels inside `clip` change.
void paintGlyphRun(BitmapContext& context, const Font& font, const GlyphRun& run, CGPoint origin, Paint paint,
                   DeviceRect clip);

}  // namespace cg
