/*
 * Lays out a string in one font and paints it line by line into the current context's bitmap, or
 * only measures it. Each entry point first has prepare gather the context, style and font, and
 * gives up quietly if that fails. The text is then broken into glyph runs, whose baselines step
 * down from the top one line height at a time, as user space has y pointing up.
 */
#include "platform/graphics/NSStringDrawing.h"

#include <optional>

#include "platform/graphics/NSGraphicsContext.h"
#include "platform/graphics/impl/BitmapContext.h"
#include "platform/graphics/impl/GlyphPainter.h"
#include "platform/graphics/impl/TextLayout.h"
#include "platform/graphics/impl/TextStyle.h"

namespace {

// The font is looked up through style.font, so the two travel together; context stays null when
// only measuring.
struct Drawing {
  cg::BitmapContext* context;
  cg::TextStyle style;
  const cg::Font* font;
};

// Everything a drawing call needs, or nothing when it cannot draw.
std::optional<Drawing> prepare(CFStringRef string, CFDictionaryRef attributes, bool needContext) {
  cg::BitmapContext* context = nullptr;
  if (needContext) {
    NSGraphicsContext* current = NSGraphicsContext::currentContext();
    context = current ? cg::BitmapContext::from(current->CGContext()) : nullptr;
    if (!context) return std::nullopt;
  }
  if (!string || CFGetTypeID(string) != CFStringGetTypeID()) return std::nullopt;
  cg::TextStyle style = cg::TextStyle::from(attributes);
  const cg::Font* font = cg::Font::from(style.font.get());
  if (!font) return std::nullopt;
  return Drawing{context, std::move(style), font};
}

// For a rectangle at x 10, 100 wide, a line of 40 starts at 40 centred and at 70 right aligned. A
// line wider than the rectangle starts left of it in both cases.
CGFloat alignedX(NSTextAlignment alignment, CGRect rect, CGFloat lineWidth) {
  switch (alignment) {
    case NSTextAlignmentCenter:
      return CGRectGetMinX(rect) + (CGRectGetWidth(rect) - lineWidth) / 2;
    case NSTextAlignmentRight:
      return CGRectGetMaxX(rect) - lineWidth;
    default:
      return CGRectGetMinX(rect);
  }
}

}  // namespace

void NSStringDrawAtPoint(CFStringRef string, NSPoint point, CFDictionaryRef attributes) {
  std::optional<Drawing> d = prepare(string, attributes, true);
  if (!d) return;
  const std::vector<cg::GlyphRun> lines = cg::breakLines(*d->font, cf::toStdString(string), 0, d->style.lineBreakMode);
  const cg::FontMetrics metrics = d->font->metrics();
  // With y 20, line height 15, ascent 11 and two lines, top is 50 and the baselines are 39 and 24.
  const CGFloat top = point.y + metrics.lineHeight() * static_cast<CGFloat>(lines.size());
  const cg::Paint paint = d->style.paint(*d->context);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const CGFloat baseline = top - metrics.lineHeight() * static_cast<CGFloat>(i) - metrics.ascent;
    cg::paintGlyphRun(*d->context, *d->font, lines[i], CGPointMake(point.x, baseline), paint, d->context->bounds());
  }
}

void NSStringDrawInRect(CFStringRef string, NSRect rect, CFDictionaryRef attributes) {
  std::optional<Drawing> d = prepare(string, attributes, true);
  if (!d) return;
  const cg::DeviceRect clip = d->context->toDevice(rect);
  // Also keeps a zero width from reaching breakLines, where the other callers pass 0 for unwrapped
  // lines.
  if (clip.empty()) return;
  const std::vector<cg::GlyphRun> lines =
      cg::breakLines(*d->font, cf::toStdString(string), CGRectGetWidth(rect), d->style.lineBreakMode);
  const cg::FontMetrics metrics = d->font->metrics();
  const cg::Paint paint = d->style.paint(*d->context);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const CGFloat lineTop = CGRectGetMaxY(rect) - metrics.lineHeight() * static_cast<CGFloat>(i);
    // A line that starts above the bottom edge is still painted, and the clip cuts off what hangs
    // below.
    if (lineTop <= CGRectGetMinY(rect)) break;
    const CGPoint origin = CGPointMake(alignedX(d->style.alignment, rect, lines[i].width), lineTop - metrics.ascent);
    cg::paintGlyphRun(*d->context, *d->font, lines[i], origin, paint, clip);
  }
}

NSSize NSStringSizeWithAttributes(CFStringRef string, CFDictionaryRef attributes) {
  std::optional<Drawing> d = prepare(string, attributes, false);
  if (!d) return CGSizeMake(0, 0);
  // Breaks lines with the same arguments as NSStringDrawAtPoint, so the size matches what that
  // draws.
  const std::vector<cg::GlyphRun> lines = cg::breakLines(*d->font, cf::toStdString(string), 0, d->style.lineBreakMode);
  CGFloat width = 0;
  for (const cg::GlyphRun& line : lines) width = std::max(width, line.width);
  return CGSizeMake(width, d->font->metrics().lineHeight() * static_cast<CGFloat>(lines.size()));
}
