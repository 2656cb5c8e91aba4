/*
 * Pairs a string with one attribute dictionary in an immutable, reference-counted object. The
 * create call checks the text and copies the attributes; the getters turn the opaque reference
 * back into the object through from() and lend out what it holds, so their results last only as
 * long as something keeps them alive.
 */
#include "platform/graphics/CFAttributedString.h"

namespace {

// Immutable after creation.
class AttributedString final : public cf::Object {
 public:
  AttributedString(cf::Ref<CFStringRef> string, cf::Ref<CFDictionaryRef> attributes)
      : string_(std::move(string)), attributes_(std::move(attributes)) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFAttributedString");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override { return cf::toStdString(string_.get()); }
  // The cast is unchecked: other must already be known to have this type.
  bool equals(const cf::Object& other) const override {
    const auto& o = static_cast<const AttributedString&>(other);
    return CFEqual(o.string_.get(), string_.get()) && CFEqual(o.attributes_.get(), attributes_.get());
  }
  // Equal objects have equal text, so hashing the text alone is enough. The same text with other
  // attributes shares the hash, and equals() tells them apart.
  CFHashCode hash() const override { return CFHash(string_.get()); }
  static const AttributedString* from(CFAttributedStringRef s) {
    if (!s || CFGetTypeID(s) != type()) return nullptr;
    return static_cast<const AttributedString*>(reinterpret_cast<const cf::Object*>(s));
  }

  CFStringRef string() const { return string_.get(); }
  CFDictionaryRef attributes() const { return attributes_.get(); }

 private:
  const cf::Ref<CFStringRef> string_;
  const cf::Ref<CFDictionaryRef> attributes_;
};

}  // namespace

CFAttributedStringRef CFAttributedStringCreate(CFAllocatorRef, CFStringRef string, CFDictionaryRef attributes) {
  if (!string || CFGetTypeID(string) != CFStringGetTypeID()) return nullptr;
  // The copy keeps later changes to a caller's mutable dictionary out. Null attributes become an
  // empty dictionary, so equals() has two dictionaries to compare.
  cf::Ref<CFDictionaryRef> copy =
      attributes ? cf::adopt(CFDictionaryCreateCopy(nullptr, attributes))
                 : cf::adopt(CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks));
  if (!copy) return nullptr;
  // Strings are immutable, so keeping the caller's string is a copy.
  auto* made = new AttributedString(cf::Ref<CFStringRef>::retain(string), std::move(copy));
  return reinterpret_cast<CFAttributedStringRef>(static_cast<const cf::Object*>(made));
}

CFStringRef CFAttributedStringGetString(CFAttributedStringRef string) {
  const AttributedString* s = AttributedString::from(string);
  return s ? s->string() : nullptr;
}

CFDictionaryRef CFAttributedStringGetAttributes(CFAttributedStringRef string, CFIndex location,
                                                CFRange* effectiveRange) {
  const AttributedString* s = AttributedString::from(string);
  const CFIndex length = s ? CFStringGetLength(s->string()) : 0;
  // For "abc" locations 0 to 2 are valid; an empty string has none, so even 0 gives nullptr.
  // effectiveRange is then left unwritten.
  if (!s || location < 0 || location >= length) return nullptr;
  if (effectiveRange) *effectiveRange = CFRangeMake(0, length);
  return s->attributes();
}
