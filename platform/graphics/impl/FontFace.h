#pragma once
// One font file face opened with FreeType, shared by every font object of
// that face whatever its size. Metrics, advances and kerning come from the
// face's unscaled (unhinted) values; rasterised glyphs are cached per
// (size, glyph).

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/Mutex.h"
#include "platform/graphics/CGGeometry.h"
#include "platform/graphics/impl/GlyphBitmap.h"

struct FT_FaceRec_;

namespace cg {

struct FontMetrics {
  CGFloat ascent = 0;   // above the baseline
  CGFloat descent = 0;  // below the baseline, positive
  CGFloat leading = 0;  // extra gap between lines
  CGFloat lineHeight() const { return ascent + descent + leading; }
};

struct PositionedGlyph {
  UInt32 glyph;
  CGFloat x;  // pen position from the run's origin
};

struct GlyphRun {
  std::vector<PositionedGlyph> glyphs;
  CGFloat width = 0;  // advance of the whole run
};

class FontFace {
 public:
  // Takes over `face`. The names are fontconfig's for the face.
  FontFace(FT_FaceRec_* face, std::string family, std::string fullName, std::string postScriptName);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  const std::string& family() const { return family_; }
  const std::string& fullName() const { return fullName_; }
  const std::string& postScriptName() const { return postScriptName_; }
  unsigned unitsPerEm() const { return unitsPerEm_; }
  FontMetrics metrics(CGFloat size) const;

  // Glyphs for UTF-8 text (invalid bytes become U+FFFD) with advances and
  // pair kerning, on one line.
  GlyphRun shape(std::string_view utf8, CGFloat size) const;
  // Rasterised glyphs, in the order asked; a glyph that cannot be rendered
  // comes back empty.
  std::vector<std::shared_ptr<const GlyphBitmap>> render(const std::vector<PositionedGlyph>& glyphs,
                                                         CGFloat size) const;

 private:
  std::shared_ptr<const GlyphBitmap> renderLocked(UInt32 glyph, long size26_6) const REQUIRES(lock_);

  const std::string family_;
  const std::string fullName_;
  const std::string postScriptName_;
  const unsigned unitsPerEm_;
  const FontMetrics unitMetrics_;  // at one unit per em
  const bool hasKerning_;

  // FreeType faces are not safe for concurrent use: the face and the cache
  // are guarded by lock_.
  mutable velmo::Mutex lock_;
  FT_FaceRec_* const face_ PT_GUARDED_BY(lock_);
  mutable std::unordered_map<unsigned long long, std::shared_ptr<const GlyphBitmap>> cache_ GUARDED_BY(lock_);
};

}  // namespace cg
