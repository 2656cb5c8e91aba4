/*
 * Makes fonts by joining a face from the shared FontLibrary with a size, and answers questions
 * about them. Both create calls pass the size through sizeOr, so the defaults and the upper limit
 * are applied in one place. The getters check the reference with Font::from and give 0 or nullptr
 * when it yields no font.
 */
#include "platform/graphics/CTFont.h"

#include <cmath>

#include "platform/graphics/impl/Font.h"
#include "platform/graphics/impl/FontLibrary.h"

using cg::Font;
using cg::FontLibrary;

namespace {

constexpr CGFloat kMaxSize = 2048;

CGFloat sizeOr(CGFloat size, CGFloat usual) {
  // With a usual size of 12, both 0 and -3 give 12, while 5000 is cut to 2048. The negated test
  // catches NaN, for which size <= 0 would be false.
  if (!(size > 0)) return usual;  // NaN too
  return std::min(size, kMaxSize);
}

}  // namespace

CTFontRef CTFontCreateWithName(CFStringRef name, CGFloat size, const CGAffineTransform* matrix) {
  if (!name || (matrix && !CGAffineTransformIsIdentity(*matrix))) return nullptr;
  return Font::create(FontLibrary::shared().faceNamed(cf::toStdString(name)), sizeOr(size, 12));
}

CTFontRef CTFontCreateUIFontForLanguage(CTFontUIFontType type, CGFloat size, CFStringRef) {
  FontLibrary& library = FontLibrary::shared();
  switch (type) {
    case kCTFontUIFontSystem:
      return Font::create(library.systemFace(false), sizeOr(size, 13));
    case kCTFontUIFontEmphasizedSystem:
      return Font::create(library.systemFace(true), sizeOr(size, 13));
    case kCTFontUIFontUser:
      return Font::create(library.faceNamed("Helvetica"), sizeOr(size, 12));
    case kCTFontUIFontUserFixedPitch:
      return Font::create(library.faceNamed("monospace"), sizeOr(size, 12));
    default:
      // Other kinds are refused, not replaced by a default font.
      return nullptr;
  }
}

CGFloat CTFontGetSize(CTFontRef font) {
  const Font* f = Font::from(font);
  return f ? f->size() : 0;
}

CGFloat CTFontGetAscent(CTFontRef font) {
  const Font* f = Font::from(font);
  return f ? f->metrics().ascent : 0;
}

CGFloat CTFontGetDescent(CTFontRef font) {
  const Font* f = Font::from(font);
  return f ? f->metrics().descent : 0;
}

CGFloat CTFontGetLeading(CTFontRef font) {
  const Font* f = Font::from(font);
  return f ? f->metrics().leading : 0;
}

CFStringRef CTFontCopyFamilyName(CTFontRef font) {
  const Font* f = Font::from(font);
  // release() hands the new string's reference to the caller, who must release it.
  return f ? cf::makeString(f->face().family()).release() : nullptr;
}

CFStringRef CTFontCopyPostScriptName(CTFontRef font) {
  const Font* f = Font::from(font);
  return f ? cf::makeString(f->face().postScriptName()).release() : nullptr;
}
