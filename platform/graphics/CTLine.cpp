/*
 * Lays out one line of text when it is created and paints or measures it later. Creation reads the
 * style from the attributes and shapes the whole text into a glyph run; both are then fixed, so
 * drawing and measuring use the same run. Drawing starts at the context's text position and moves
 * it on.
 */
#include "platform/graphics/CTLine.h"

#include "platform/graphics/impl/BitmapContext.h"
#include "platform/graphics/impl/Font.h"
#include "platform/graphics/impl/GlyphPainter.h"
#include "platform/graphics/impl/TextStyle.h"

namespace {

// Immutable after creation.
class Line final : public cf::Object {
 public:
  Line(cg::TextStyle style, cg::GlyphRun run) : style_(std::move(style)), run_(std::move(run)) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CTLine");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  static const Line* from(CTLineRef line) {
    if (!line || CFGetTypeID(line) != type()) return nullptr;
    return static_cast<const Line*>(reinterpret_cast<const cf::Object*>(line));
  }

  const cg::TextStyle& style() const { return style_; }
  // nullptr when no font is installed.
  const cg::Font* font() const { return cg::Font::from(style_.font.get()); }
  const cg::GlyphRun& run() const { return run_; }

 private:
  const cg::TextStyle style_;
  const cg::GlyphRun run_;
};

}  // namespace

CTLineRef CTLineCreateWithAttributedString(CFAttributedStringRef string) {
  CFStringRef text = CFAttributedStringGetString(string);
  if (!text) return nullptr;
  // An empty string has no attributes at 0, so the style is then made from nullptr and the line is
  // still created.
  cg::TextStyle style = cg::TextStyle::from(CFAttributedStringGetAttributes(string, 0, nullptr));
  cg::GlyphRun run;
  // Shaping must come before style is moved into the line below. Without a font the run stays
  // empty, and CTLineDraw later paints nothing.
  if (const cg::Font* font = cg::Font::from(style.font.get()))
    run = font->face().shape(cf::toStdString(text), font->size());
  auto* line = new Line(std::move(style), std::move(run));
  return reinterpret_cast<CTLineRef>(static_cast<const cf::Object*>(line));
}

void CTLineDraw(CTLineRef line, CGContextRef context) {
  const Line* l = Line::from(line);
  cg::BitmapContext* c = cg::BitmapContext::from(context);
  if (!l || !c || !l->font()) return;
  CGAffineTransform& matrix = c->textMatrix();
  cg::paintGlyphRun(*c, *l->font(), l->run(), CGPointMake(matrix.tx, matrix.ty), l->style().paint(*c), c->bounds());
  // Leaves the text position at the line's end: a run 35 wide drawn from x 10 leaves x at 45,
  // where a following CTLineDraw goes on. The change reaches the context because matrix is a
  // reference.
  matrix.tx += l->run().width;
}

double CTLineGetTypographicBounds(CTLineRef line, CGFloat* ascent, CGFloat* descent, CGFloat* leading) {
  const Line* l = Line::from(line);
  // A null line or one without a font takes the default metrics, so the caller's non-null outputs
  // are written in that case too.
  const cg::FontMetrics metrics = l && l->font() ? l->font()->metrics() : cg::FontMetrics{};
  if (ascent) *ascent = metrics.ascent;
  if (descent) *descent = metrics.descent;
  if (leading) *leading = metrics.leading;
  return l ? l->run().width : 0;
}

// Counts shaped glyphs, which need not match the number of characters, since shaping may join or
// split them.
CFIndex CTLineGetGlyphCount(CTLineRef line) {
  const Line* l = Line::from(line);
  return l ? static_cast<CFIndex>(l->run().glyphs.size()) : 0;
}
