/*
 * Gives mutable and immutable paragraph styles one type ID, so the checked cast in from accepts
 * both and equality compares only their settings.
 */
#include "platform/graphics/NSParagraphStyle.h"

CFTypeID NSParagraphStyle::type() {
  static const CFTypeID id = cf::registerType("NSParagraphStyle");
  return id;
}

bool NSParagraphStyle::equals(const cf::Object& other) const {
  const auto& o = static_cast<const NSParagraphStyle&>(other);
  return o.alignment() == alignment() && o.lineBreakMode() == lineBreakMode();
}

// The type check must come before the casts, which verify nothing.
const NSParagraphStyle* NSParagraphStyle::from(CFTypeRef object) {
  if (!object || CFGetTypeID(object) != type()) return nullptr;
  return static_cast<const NSParagraphStyle*>(static_cast<const cf::Object*>(object));
}
