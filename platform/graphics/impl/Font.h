#pragma once
// The object behind a CTFontRef (and an NSFont): a shared face at a size.
// Immutable after creation.

#include <memory>

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CTFont.h"
#include "platform/graphics/impl/FontFace.h"

namespace cg {

class Font final : public cf::Object {
 public:
  Font(std::shared_ptr<FontFace> face, CGFloat size) : face_(std::move(face)), size_(size) {}

  static CFTypeID type();
  CFTypeID typeID() const override { return type(); }
  std::string description() const override;
  bool equals(const cf::Object& other) const override;
  CFHashCode hash() const override;
  // nullptr for anything that is not a font.
  static const Font* from(CFTypeRef font);
  CTFontRef ref() const { return reinterpret_cast<CTFontRef>(static_cast<const cf::Object*>(this)); }
  // A new font the caller owns; nullptr without a face.
  static CTFontRef create(std::shared_ptr<FontFace> face, CGFloat size);

  FontFace& face() const { return *face_; }
  CGFloat size() const { return size_; }
  FontMetrics metrics() const { return face_->metrics(size_); }

 private:
  const std::shared_ptr<FontFace> face_;
  const CGFloat size_;
};

}  // namespace cg
