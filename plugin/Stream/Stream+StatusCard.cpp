// Status cards: a black 1280 x 720 '32ARGB' picture with the state's text in
// white Arial at 144 points, baseline 330, and below it, smaller, the link's
// message, so a user sees why there is no picture. The lines are laid out
// once and kept (CardLines).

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

struct CardText {
  const char* text;
  CGFloat x;
};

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

constexpr CGFloat kBaseline = 330;
constexpr CGFloat kTextSize = 144;
constexpr CGFloat kMessageBaseline = 200;
constexpr CGFloat kMessageSize = 48;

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
    auto black = cf::adopt(CGColorCreateGenericRGB(0, 0, 0, 1));
    CGContextSetFillColorWithColor(context.get(), black.get());
    CGContextFillRect(context.get(), CGRectMake(0, 0, 1280, 720));

    auto link = mInterface();
    std::shared_ptr<const std::string> message = link ? link->messageToShow.load() : nullptr;
    if (message && message->empty()) {
      NSLog("DrexVideoData: In createPixelBufferWithTestAnimation message to show is  nil");
      message = std::make_shared<const std::string>("Velmo is not Running");
    } else {
      NSLog("DrexVideoData: In createPixelBufferWithTestAnimation message to show is not  nil");
    }

    const CardText card = cardText(state);
    if (*card.text) {
      drawLine(context.get(), stateLines_.line(card.text, kTextSize).get(), card.x, kBaseline);
      if (message) drawLine(context.get(), messageLines_.line(*message, kMessageSize).get(), card.x, kMessageBaseline);
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  return buffer;
}
