#pragma once
// Reading and drawing status card pictures for the card tests: where the
// text's ink lies, and a card drawn from scratch onto black, each line laid
// out anew with the graphics calls, to compare a card with.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/graphics/CFAttributedString.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CTFont.h"
#include "platform/graphics/CTLine.h"
#include "platform/graphics/CTStringAttributes.h"
#include "plugin/Stream/CardLines.h"

namespace velmo::test {

// The cards' layout: the state's text and the message below it.
inline constexpr CGFloat kStateSize = 144, kStateBaseline = 330;
inline constexpr CGFloat kMessageSize = 48, kMessageBaseline = 200;
// Rows (from the top) below the state text's descenders, where only the
// message line may have ink.
inline constexpr int kMessageRowsFrom = 460;

struct Box {
  int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
  bool empty() const { return right < 0; }
};

// Where the pixels brighter than `threshold` in all three colours lie between
// rows `fromRow` and `toRow` (from the top) of a 1280 x 720 '32ARGB' card.
inline Box litBox(const std::vector<std::uint8_t>& argb, int fromRow, int toRow, int threshold = 128) {
  Box box;
  for (int y = fromRow; y < toRow; ++y) {
    for (int x = 0; x < 1280; ++x) {
      const std::uint8_t* p = &argb[(static_cast<std::size_t>(y) * 1280 + x) * 4];
      if (p[1] > threshold && p[2] > threshold && p[3] > threshold) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
    }
  }
  return box;
}

// Any ink at all (the faintest antialiased edge included).
inline Box inkBox(const std::vector<std::uint8_t>& argb, int fromRow, int toRow) {
  return litBox(argb, fromRow, toRow, 0);
}

// A card drawn from scratch: black, `text` at `x` on the state's baseline at
// `textSize`, and, when given, `message` at `x` on the message's baseline at
// `messageSize`.
inline std::vector<std::uint8_t> drawnCard(const std::string& text, CGFloat x, CGFloat textSize,
                                           const std::string* message, CGFloat messageSize) {
  std::vector<std::uint8_t> pixels(1280 * 720 * 4);
  auto colorSpace = cf::adopt(CGColorSpaceCreateDeviceRGB());
  auto context = cf::adopt(CGBitmapContextCreate(pixels.data(), 1280, 720, 8, 1280 * 4, colorSpace.get(),
                                                 kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big));
  auto black = cf::adopt(CGColorCreateGenericRGB(0, 0, 0, 1));
  CGContextSetFillColorWithColor(context.get(), black.get());
  CGContextFillRect(context.get(), CGRectMake(0, 0, 1280, 720));
  auto draw = [&](const std::string& line, CGFloat size, CGFloat y) {
    auto font = cf::adopt(CTFontCreateWithName(CFSTR("Arial"), size, nullptr));
    auto white = cf::adopt(CGColorCreateGenericRGB(1, 1, 1, 1));
    const void* keys[] = {kCTFontAttributeName, kCTForegroundColorAttributeName};
    const void* values[] = {font.get(), white.get()};
    auto attributes = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks));
    auto string = cf::makeString(line);
    auto attributed = cf::adopt(CFAttributedStringCreate(kCFAllocatorDefault, string.get(), attributes.get()));
    auto laidOut = cf::adopt(CTLineCreateWithAttributedString(attributed.get()));
    CGContextSetTextMatrix(context.get(), CGAffineTransformIdentity);
    CGContextSetTextPosition(context.get(), x, y);
    CTLineDraw(laidOut.get(), context.get());
  };
  if (!text.empty()) {
    draw(text, textSize, kStateBaseline);
    if (message) draw(*message, messageSize, kMessageBaseline);
  }
  return pixels;
}

// The same with the sizes the cards give these lines at `x`.
inline std::vector<std::uint8_t> drawnCard(const std::string& text, CGFloat x, const std::string* message) {
  return drawnCard(text, x, CardLines::fittingSize(text, kStateSize, x), message,
                   message ? CardLines::fittingSize(*message, kMessageSize, x) : kMessageSize);
}

}  // namespace velmo::test
