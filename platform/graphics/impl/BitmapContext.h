#pragma once
// The object behind a CGContextRef: a bitmap over caller (or own) memory, its
// graphics state and the pixel operations the drawing calls share.
// A context is used by one thread at a time, as on the platform; nothing in it
// is locked.

#include <array>
#include <cstddef>
#include <vector>

#include "platform/corefoundation/CFBase.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CGGeometry.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/impl/ChannelOrder.h"
#include "platform/graphics/impl/DeviceRect.h"
#include "platform/graphics/impl/GlyphBitmap.h"

namespace cg {

// Premultiplied red, green, blue, alpha, 0...255.
using Paint = std::array<UInt8, 4>;
Paint paintFromComponents(CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);

class BitmapContext final : public cf::Object {
 public:
  struct GState {
    Paint fill{0, 0, 0, 255};
    DeviceRect clip;
  };

  // nullptr (with a line on standard error) for parameters that describe no
  // supported bitmap.
  static BitmapContext* create(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                               std::size_t bytesPerRow, CGColorSpaceRef space, CGBitmapInfo info);
  ~BitmapContext() override;

  static CFTypeID type();
  CFTypeID typeID() const override { return type(); }
  // nullptr for anything that is not a bitmap context.
  static BitmapContext* from(CGContextRef context);
  CGContextRef ref() { return reinterpret_cast<CGContextRef>(static_cast<cf::Object*>(this)); }

  DeviceRect bounds() const { return {0, 0, static_cast<long>(width_), static_cast<long>(height_)}; }

  GState& state() { return state_; }
  // Not part of the graphics state, as on the platform: save and restore
  // leave it alone.
  CGAffineTransform& textMatrix() { return textMatrix_; }
  void saveState() { saved_.push_back(state_); }
  // An unbalanced restore leaves the state as it is.
  void restoreState();

  // The pixels whose centres lie inside a user-space rectangle (origin at the
  // bottom left, y up), within the bitmap.
  DeviceRect toDevice(CGRect rect) const;
  // Memory row of the user-space row that spans y...y+1.
  long memoryRow(long userRow) const { return static_cast<long>(height_) - 1 - userRow; }

  // Source-over of `paint` on every pixel of `area` inside the clip.
  void fill(DeviceRect area, Paint paint);
  // Source-over of `paint` scaled by a glyph's coverage, with the glyph's
  // first pixel on device pixel (left, top); only pixels inside `clip` (and
  // the context's clip) change.
  void blendGlyph(const GlyphBitmap& glyph, long left, long top, Paint paint, DeviceRect clip);

 private:
  BitmapContext(UInt8* data, std::size_t width, std::size_t height, std::size_t bytesPerRow, CGColorSpaceRef space,
                CGBitmapInfo info, ChannelOrder channels);
  UInt8* pixel(long column, long row) const {
    return data_ + static_cast<std::size_t>(row) * bytesPerRow_ + static_cast<std::size_t>(column) * 4;
  }
  void fillOpaque(DeviceRect area, Paint paint);

  UInt8* const data_;
  const std::size_t width_;
  const std::size_t height_;
  const std::size_t bytesPerRow_;
  const CGColorSpaceRef space_;  // owned reference
  const CGBitmapInfo info_;
  const ChannelOrder channels_;
  const bool wordAligned_;  // every pixel can be written as one 32-bit word
  GState state_;
  std::vector<GState> saved_;
  CGAffineTransform textMatrix_ = CGAffineTransformIdentity;
};

}  // namespace cg
