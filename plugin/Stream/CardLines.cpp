#include "plugin/Stream/CardLines.h"

#include <algorithm>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/graphics/CFAttributedString.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CTFont.h"
#include "platform/graphics/CTStringAttributes.h"

namespace {

cf::Ref<CTLineRef> layOut(const std::string& text, CGFloat size) {
  auto font = cf::adopt(CTFontCreateWithName(CFSTR("Arial"), size, nullptr));
  auto white = cf::adopt(CGColorCreateGenericRGB(1, 1, 1, 1));
  auto string = cf::makeString(text);
  const void* keys[] = {kCTFontAttributeName, kCTForegroundColorAttributeName};
  const void* values[] = {font.get(), white.get()};
  auto attributes = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, font ? 2 : 0,
                                                 &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto attributed = cf::adopt(CFAttributedStringCreate(kCFAllocatorDefault, string.get(), attributes.get()));
  return cf::adopt(CTLineCreateWithAttributedString(attributed.get()));
}

}  // namespace

cf::Ref<CTLineRef> CardLines::line(const std::string& text, CGFloat size) {
  velmo::MutexLock guard(lock_);
  const auto found =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.size == size && k.text == text; });
  if (found != kept_.end()) {
    std::rotate(found, found + 1, kept_.end());
    return kept_.back().line;
  }
  ++layouts_;
  if (!kept_.empty() && kept_.size() >= capacity_) kept_.erase(kept_.begin());
  kept_.push_back({text, size, layOut(text, size)});
  return kept_.back().line;
}

std::size_t CardLines::layouts() const {
  velmo::MutexLock guard(lock_);
  return layouts_;
}

void CardLines::clear() {
  velmo::MutexLock guard(lock_);
  kept_.clear();
}
