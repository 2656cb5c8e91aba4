/*
 * Turns UTF-8 text into positioned glyphs, and glyphs into coverage bitmaps, through one FreeType
 * face. shape() measures in unscaled font units and multiplies by the size; render() takes the
 * glyph list it made and fetches or rasterises each bitmap. Both hold lock_ for their whole loop,
 * because they work on the same face and render() also changes its size and the cache. The object
 * owns the face and releases it on destruction.
 */
#include "platform/graphics/impl/FontFace.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cmath>
#include <cstring>

namespace cg {
namespace {

constexpr std::size_t kMaxCachedGlyphs = 4096;

// Decodes one UTF-8 sequence at `i`, advancing it; malformed input gives U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int extra;
  char32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks a sequence is not consumed, so it is read next as a lead byte: E2 41
    // gives U+FFFD and then 'A'.
    if (i >= text.size() || (byte(i) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (byte(i++) & 0x3F);
  }
  // Indexed by the number of continuation bytes: the least code point that needs that many. C0 80
  // decodes to 0, below 0x80, so this overlong form is rejected.
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

FontMetrics unitMetricsOf(FT_Face face) {
  const CGFloat em = face->units_per_EM ? face->units_per_EM : 2048;
  FontMetrics m;
  m.ascent = face->ascender / em;
  // Font units count the descender as negative below the baseline. With 2000 units per em,
  // ascender 1600, descender -400 and height 2200 give 0.8, 0.2 and a leading of 0.1.
  m.descent = -face->descender / em;
  m.leading = std::max<CGFloat>(0, face->height / em - m.ascent - m.descent);
  return m;
}

}  // namespace

FontFace::FontFace(FT_FaceRec_* face, std::string family, std::string fullName, std::string postScriptName)
    : family_(std::move(family)),
      fullName_(std::move(fullName)),
      postScriptName_(std::move(postScriptName)),
      unitsPerEm_(face->units_per_EM ? face->units_per_EM : 2048),
      unitMetrics_(unitMetricsOf(face)),
      hasKerning_(FT_HAS_KERNING(face)),
      face_(face) {}

FontFace::~FontFace() { FT_Done_Face(face_); }

FontMetrics FontFace::metrics(CGFloat size) const {
  return {unitMetrics_.ascent * size, unitMetrics_.descent * size, unitMetrics_.leading * size};
}

GlyphRun FontFace::shape(std::string_view utf8, CGFloat size) const {
  const CGFloat scale = size / unitsPerEm_;
  GlyphRun run;
  velmo::MutexLock guard(lock_);
  FT_UInt previous = 0;
  CGFloat pen = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const FT_UInt glyph = FT_Get_Char_Index(face_, nextCodePoint(utf8, i));
    // Kerning moves the pen before the glyph is recorded: at size 10 with 1000 units per em, an
    // advance of 600 and a kern of -50 put the second glyph at 5.5. Glyph 0, which stands for a
    // missing character, takes no kerning.
    if (hasKerning_ && previous && glyph) {
      FT_Vector kern{};
      if (FT_Get_Kerning(face_, previous, glyph, FT_KERNING_UNSCALED, &kern) == 0) pen += kern.x * scale;
    }
    run.glyphs.push_back({glyph, pen});
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face_, glyph, FT_LOAD_NO_SCALE, &advance) == 0) pen += advance * scale;
    previous = glyph;
  }
  run.width = pen;
  return run;
}

std::vector<std::shared_ptr<const GlyphBitmap>> FontFace::render(const std::vector<PositionedGlyph>& glyphs,
                                                                 CGFloat size) const {
  // FreeType takes sizes in 64ths of a point, so 12 becomes 768; at the 72 dpi set in
  // renderLocked() one point is one pixel.
  const long size26_6 = std::lround(size * 64);
  std::vector<std::shared_ptr<const GlyphBitmap>> bitmaps;
  bitmaps.reserve(glyphs.size());
  velmo::MutexLock guard(lock_);
  for (const PositionedGlyph& g : glyphs) bitmaps.push_back(renderLocked(g.glyph, size26_6));
  return bitmaps;
}

std::shared_ptr<const GlyphBitmap> FontFace::renderLocked(UInt32 glyph, long size26_6) const {
  const unsigned long long key = (static_cast<unsigned long long>(size26_6) << 32) | glyph;
  if (auto found = cache_.find(key); found != cache_.end()) return found->second;

  auto bitmap = std::make_shared<GlyphBitmap>();
  // Unhinted outlines keep the shapes and advances the layout measured.
  if (FT_Set_Char_Size(face_, 0, size26_6, 72, 72) == 0 &&
      FT_Load_Glyph(face_, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
      FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) == 0) {
    const FT_GlyphSlot slot = face_->glyph;
    const FT_Bitmap& source = slot->bitmap;
    if (source.pixel_mode == FT_PIXEL_MODE_GRAY && source.pitch >= static_cast<int>(source.width)) {
      bitmap->left = slot->bitmap_left;
      bitmap->top = slot->bitmap_top;
      bitmap->width = source.width;
      bitmap->rows = source.rows;
      bitmap->coverage.resize(static_cast<std::size_t>(source.width) * source.rows);
      for (unsigned row = 0; row < source.rows; ++row) {
        // Source rows lie pitch bytes apart, which can be more than width; coverage is packed
        // without padding, hence the copy row by row.
        std::memcpy(bitmap->coverage.data() + static_cast<std::size_t>(row) * source.width,
                    source.buffer + static_cast<std::size_t>(row) * source.pitch, source.width);
      }
      bitmap->findSpans();
    }
  }
  // Bitmaps already handed out survive the clearing through their shared pointers. A glyph that
  // failed is stored too, as an empty bitmap, so it is not tried again while its entry lasts.
  if (cache_.size() >= kMaxCachedGlyphs) cache_.clear();
  cache_.emplace(key, bitmap);
  return bitmap;
}

}  // namespace cg
