/*
 * Gives the font object its type identity, its equality and hash, a checked way back from an
 * untyped reference, and creation around a shared face.
 */
#include "platform/graphics/impl/Font.h"

#include <cstdio>
#include <functional>

namespace cg {

CFTypeID Font::type() {
  static const CFTypeID id = cf::registerType("CTFont");
  return id;
}

std::string Font::description() const {
  char size[32];
  std::snprintf(size, sizeof size, "%g", size_);
  return "<CTFont " + face_->postScriptName() + " " + size + " pt>";
}

bool Font::equals(const cf::Object& other) const {
  const auto& font = static_cast<const Font&>(other);
  // Faces compare by address, so equal fonts share one FontFace object and have the same size;
  // hash() mixes the same two values.
  return font.face_ == face_ && font.size_ == size_;
}

CFHashCode Font::hash() const { return std::hash<const void*>{}(face_.get()) ^ std::hash<CGFloat>{}(size_); }

const Font* Font::from(CFTypeRef font) {
  if (!font || CFGetTypeID(font) != type()) return nullptr;
  return static_cast<const Font*>(static_cast<const cf::Object*>(font));
}

CTFontRef Font::create(std::shared_ptr<FontFace> face, CGFloat size) {
  if (!face) return nullptr;
  return (new Font(std::move(face), size))->ref();
}

}  // namespace cg
