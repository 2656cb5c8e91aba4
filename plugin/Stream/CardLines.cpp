#include "plugin/Stream/CardLines.h"

#include <algorithm>
#include <cmath>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/graphics/CFAttributedString.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CTFont.h"
#include "platform/graphics/CTStringAttributes.h"

namespace {

constexpr std::size_t kBytesPerRow = CardLines::kWidth * 4;

std::shared_ptr<const CardLines::Rendered> render(const std::string& text, CGFloat size, CGFloat x, CGFloat baseline) {
  auto line = CardLines::layOutFitting(text, size, x);
  if (!line) return nullptr;
  CGFloat ascent = 0, descent = 0;
  CTLineGetTypographicBounds(line.get(), &ascent, &descent, nullptr);
  if (!(ascent > 0)) return nullptr;  // no font
  // The font's ascent and descent, with room for glyphs that reach past them.
  const CGFloat pad = std::ceil(size / 4);
  const auto height = static_cast<CGFloat>(CardLines::kHeight);
  const CGFloat top = std::clamp(std::floor(height - baseline - ascent - pad), CGFloat(0), height);
  const CGFloat bottom = std::clamp(std::ceil(height - baseline + descent + pad), top, height);
  auto rendered = std::make_shared<CardLines::Rendered>();
  rendered->top = static_cast<std::size_t>(top);
  rendered->rows = static_cast<std::size_t>(bottom - top);
  if (rendered->rows == 0) return rendered;
  // Every byte is written below: the black fill covers the whole strip.
  rendered->pixels = os::BlockAllocator::shared().allocate(rendered->rows * kBytesPerRow);
  if (!rendered->pixels) return nullptr;
  auto colorSpace = cf::adopt(CGColorSpaceCreateDeviceRGB());
  auto context =
      cf::adopt(CGBitmapContextCreate(rendered->pixels.get(), CardLines::kWidth, rendered->rows, 8, kBytesPerRow,
                                      colorSpace.get(), kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big));
  if (!context) return nullptr;
  auto black = cf::adopt(CGColorCreateGenericRGB(0, 0, 0, 1));
  CGContextSetFillColorWithColor(context.get(), black.get());
  CGContextFillRect(context.get(), CGRectMake(0, 0, CardLines::kWidth, static_cast<CGFloat>(rendered->rows)));
  CGContextSetTextMatrix(context.get(), CGAffineTransformIdentity);
  // The strip's bottom row is the card's row `bottom`: whole rows apart, so
  // the glyphs fall on the same fractions of a pixel as on the card.
  CGContextSetTextPosition(context.get(), x, baseline - (height - bottom));
  CTLineDraw(line.get(), context.get());
  return rendered;
}

}  // namespace

cf::Ref<CTLineRef> CardLines::layOut(const std::string& text, CGFloat size) {
  auto font = cf::adopt(CTFontCreateWithName(CFSTR("Arial"), size, nullptr));
  auto white = cf::adopt(CGColorCreateGenericRGB(1, 1, 1, 1));
  auto string = cf::makeString(text);
  const void* keys[] = {kCTFontAttributeName, kCTForegroundColorAttributeName};
  const void* values[] = {font.get(), white.get()};
  // Without a font the dictionary stays empty, as the CFType callbacks cannot retain a null value.
  auto attributes = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, font ? 2 : 0,
                                                 &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto attributed = cf::adopt(CFAttributedStringCreate(kCFAllocatorDefault, string.get(), attributes.get()));
  return cf::adopt(CTLineCreateWithAttributedString(attributed.get()));
}

namespace {

double widthOf(const cf::Ref<CTLineRef>& line) {
  return line ? CTLineGetTypographicBounds(line.get(), nullptr, nullptr, nullptr) : 0;
}

// The line at `size`, or at the size that fits, laid out once or twice: the
// advances scale with the size, so the first width tells the fitting size.
cf::Ref<CTLineRef> fitting(const std::string& text, CGFloat size, CGFloat x, CGFloat* fittedSize) {
  auto line = CardLines::layOut(text, size);
  *fittedSize = size;
  const double room = static_cast<double>(CardLines::kWidth) - CardLines::kRightMargin - x;
  const double width = widthOf(line);
  if (width <= room || room <= 0) return line;
  CGFloat smaller = std::floor(size * room / width);
  auto fitted = CardLines::layOut(text, smaller);
  // Rounding can leave the scaled width a hair over the room.
  while (smaller > 1 && widthOf(fitted) > room) fitted = CardLines::layOut(text, --smaller);
  if (!(smaller >= 1)) return line;
  *fittedSize = smaller;
  return fitted;
}

}  // namespace

cf::Ref<CTLineRef> CardLines::layOutFitting(const std::string& text, CGFloat size, CGFloat x) {
  CGFloat fitted = 0;
  return fitting(text, size, x, &fitted);
}

CGFloat CardLines::fittingSize(const std::string& text, CGFloat size, CGFloat x) {
  CGFloat fitted = 0;
  fitting(text, size, x, &fitted);
  return fitted;
}

std::shared_ptr<const CardLines::Rendered> CardLines::line(const std::string& text, CGFloat size, CGFloat x,
                                                           CGFloat baseline) {
  velmo::MutexLock guard(lock_);
  const auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) {
    return k.size == size && k.x == x && k.baseline == baseline && k.text == text;
  });
  if (found != kept_.end()) {
    // A hit moves to the back and the rest keep their order: A B C with A found becomes B C A,
    // leaving the least recently used in front.
    std::rotate(found, found + 1, kept_.end());
    return kept_.back().rendered;
  }
  ++layouts_;
  if (!kept_.empty() && kept_.size() >= capacity_) kept_.erase(kept_.begin());
  // Null results are kept too, so a line that failed is not tried again until it is evicted or
  // cleared.
  kept_.push_back({text, size, x, baseline, render(text, size, x, baseline)});
  return kept_.back().rendered;
}

void CardLines::clear() {
  velmo::MutexLock guard(lock_);
  kept_.clear();
}

std::size_t CardLines::layouts() const {
  velmo::MutexLock guard(lock_);
  return layouts_;
}
