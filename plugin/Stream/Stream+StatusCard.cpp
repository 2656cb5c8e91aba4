// Status cards: a black 1280 x 720 '32ARGB' picture with the state's text in
// white Arial at 144 points, baseline 330 (smaller where the text would not
// fit the card), and below it, smaller, the link's message while it tells
// why the card shows, so a user sees why there is no picture. The lines are
// laid out and rendered once and kept (CardLines); a card copies their rows
// in.

#include <algorithm>
#include <cstring>
#include <vector>

#include "framelink/FrameLink.h"
#include "platform/corefoundation/CFBoolean.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/foundation/NSLog.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CTLine.h"
#include "plugin/Stream/Stream.h"

namespace {

// `x` is the left edge of the state's text and of the message below it.
struct CardText {
  const char* text;
  CGFloat x;
};

// The longer the text, the smaller its x, from 280 for state 5 to 100 for state 4. An unknown
// state gives an empty text, which leaves the card plain black without even the message.
CardText cardText(int state) {
  switch (state) {
    case 1:
      return {"CONNECTING I...", 180};
    case 2:
      return {"CONNECTING II...", 150};
    case 3:
      return {"CONNECTING III...", 120};
    case 4:
      return {"CONNECTING IV...", 100};
    case 5:
      return {"NO SIGNAL...", 280};
    default:
      return {"", 0};
  }
}

// The error names a sender's error report leaves as the link's message.
bool isErrorReportText(const std::string& text) {
  for (std::uint16_t code = 1001; code <= 1005; ++code) {
    if (framelink::errorCodeText(code) == text) return true;
  }
  return false;
}

// The link keeps a trouble's text after it connects again, and an error
// report's flag across a drop and a reconnect, so the card shows the message
// only where it tells the state the card shows: a link trouble under
// "CONNECTING I...", an error report's name under "NO SIGNAL...", nothing
// under "CONNECTING II..." (the link is up, the first frame not yet here).
std::shared_ptr<const std::string> messageFor(int state, std::shared_ptr<const std::string> message) {
  if (!message) return nullptr;
  const bool errorReport = isErrorReportText(*message);
  if (state == 1 && !errorReport) return message;
  if (state == 5 && errorReport) return message;
  return nullptr;
}

// Baselines are measured from the bottom: 330 is 390 rows from the top, and the message's 200 is
// 520.
constexpr CGFloat kBaseline = 330;
constexpr CGFloat kTextSize = 144;
constexpr CGFloat kMessageBaseline = 200;
constexpr CGFloat kMessageSize = 48;

// Rows `from` to `to` (from the top) in the fill colour.
void fillRows(CGContextRef context, std::size_t from, std::size_t to) {
  // Also keeps the unsigned `to - from` below from wrapping.
  if (to <= from) return;
  const auto height = static_cast<CGFloat>(CardLines::kHeight);
  // Core Graphics puts its origin at the bottom left, so rows 224 to 456 become a rectangle at y
  // 264, 232 high.
  CGContextFillRect(context, CGRectMake(0, height - static_cast<CGFloat>(to), CardLines::kWidth,
                                        static_cast<CGFloat>(to - from)));
}

// CTLineDraw starts at the context's text position and applies its text matrix, so both are set
// anew for each line.
void drawLine(CGContextRef context, CTLineRef line, CGFloat x, CGFloat y) {
  CGContextSetTextMatrix(context, CGAffineTransformIdentity);
  CGContextSetTextPosition(context, x, y);
  CTLineDraw(line, context);
}

}  // namespace

cf::Ref<CVPixelBufferRef> Stream::createPixelBufferWithTestAnimation(int state) {
  const void* keys[] = {kCVPixelBufferCGImageCompatibilityKey, kCVPixelBufferCGBitmapContextCompatibilityKey};
  const void* values[] = {kCFBooleanTrue, kCFBooleanTrue};
  auto options = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, kCVPixelFormatType_32ARGB, options.get(), buffer.put());
  if (!buffer) return nullptr;

  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  auto colorSpace = cf::adopt(CGColorSpaceCreateDeviceRGB());
  auto context = cf::adopt(CGBitmapContextCreate(CVPixelBufferGetBaseAddress(buffer.get()), 1280, 720, 8,
                                                 CVPixelBufferGetBytesPerRow(buffer.get()), colorSpace.get(),
                                                 kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big));
  if (context) {
    auto link = mInterface();
    std::shared_ptr<const std::string> message = link ? link->messageToShow.load() : nullptr;
    if (message && message->empty()) {
      if (admitCardLine(cardLogs_.messageNil)) {
        NSLog("DrexVideoData: In createPixelBufferWithTestAnimation message to show is  nil");
      }
      message = std::make_shared<const std::string>("Velmo is not Running");
    } else if (admitCardLine(cardLogs_.messageNotNil)) {
      NSLog("DrexVideoData: In createPixelBufferWithTestAnimation message to show is not  nil");
    }

    message = messageFor(state, std::move(message));
    const CardText card = cardText(state);
    std::vector<std::shared_ptr<const CardLines::Rendered>> lines;
    bool kept = *card.text != 0;
    if (kept) {
      lines.push_back(stateLines_.line(card.text, kTextSize, card.x, kBaseline));
      if (message) lines.push_back(messageLines_.line(*message, kMessageSize, card.x, kMessageBaseline));
      kept = std::all_of(lines.begin(), lines.end(), [](const auto& line) { return line != nullptr; });
    }
    if (kept) {
      std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a->top < b->top; });
      for (std::size_t i = 1; i < lines.size(); ++i)
        kept = kept && lines[i - 1]->top + lines[i - 1]->rows <= lines[i]->top;
    }

    auto black = cf::adopt(CGColorCreateGenericRGB(0, 0, 0, 1));
    CGContextSetFillColorWithColor(context.get(), black.get());
    if (kept) {
      // Black around the kept lines' rows, which are copied in whole.
      auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()));
      const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(buffer.get());
      std::size_t row = 0;
      for (const auto& line : lines) {
        fillRows(context.get(), row, line->top);
        for (std::size_t r = 0; r < line->rows; ++r) {
          std::memcpy(base + (line->top + r) * bytesPerRow, line->pixels.get() + r * CardLines::kWidth * 4,
                      CardLines::kWidth * 4);
        }
        row = line->top + line->rows;
      }
      fillRows(context.get(), row, CardLines::kHeight);
    } else {
      // No font, or lines that share rows: drawn onto the black card.
      fillRows(context.get(), 0, CardLines::kHeight);
      if (*card.text) {
        drawLine(context.get(), CardLines::layOutFitting(card.text, kTextSize, card.x).get(), card.x, kBaseline);
        if (message) {
          drawLine(context.get(), CardLines::layOutFitting(*message, kMessageSize, card.x).get(), card.x,
                   kMessageBaseline);
        }
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  return buffer;
}
