// Status cards: a black 1280 x 720 'BGRA' picture with one line of white text.
// A card is drawn when the tick's card changes; while it stays the same, the
// picture already drawn is sent again (its pixels are never written after
// drawing, so every client reads the same bytes a fresh drawing would give).

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "platform/corefoundation/CFString.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/NSColor.h"
#include "platform/graphics/NSGraphics.h"
#include "platform/graphics/NSGraphicsContext.h"
#include "platform/graphics/NSStringDrawing.h"

namespace {

CFStringRef cardText(int code) {
  switch (code) {
    case 1:
      return CFSTR("CONNECTING I...");
    case 2:
      return CFSTR("CONNECTING II...");
    case 3:
      return CFSTR("CONNECTING III...");
    case 4:
      return CFSTR("CONNECTING IV...");
    case 5:
      return CFSTR("NO SIGNAL...");
    default:
      return CFSTR("Velmo is not Running.");
  }
}

}  // namespace

cf::Ref<CVPixelBufferRef> ExtensionDeviceSource::statusCard(int code) {
  if (_lastCard && _lastCardCode == code && rebuildVideoDescription(kCVPixelFormatType_32BGRA)) return _lastCard;
  _lastCard = createPixelBufferforErrorCode(code);
  _lastCardCode = code;
  return _lastCard;
}

cf::Ref<CVPixelBufferRef> ExtensionDeviceSource::createPixelBufferforErrorCode(int code) {
  CFStringRef text = cardText(code);
  if (!rebuildVideoDescription(kCVPixelFormatType_32BGRA)) return nullptr;
  auto attributes = pixelBufferAttributes(CMFormatDescriptionGetMediaSubType(_videoDescription.get()));
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, kCVPixelFormatType_32BGRA, attributes.get(), buffer.put());
  if (!buffer) return nullptr;

  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  void* base = CVPixelBufferGetBaseAddress(buffer.get());
  const std::size_t width = CVPixelBufferGetWidth(buffer.get());
  const std::size_t height = CVPixelBufferGetHeight(buffer.get());
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(buffer.get());
  auto colorSpace = cf::adopt(CGColorSpaceCreateDeviceRGB());
  auto context = cf::adopt(CGBitmapContextCreate(base, width, height, 8, bytesPerRow, colorSpace.get(),
                                                 kCGBitmapByteOrder32Little | kCGImageAlphaNoneSkipFirst));
  if (context) {
    auto graphicsContext = NSGraphicsContext::graphicsContextWithCGContext(context.get(), false);
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(graphicsContext.get());
    const auto w = static_cast<CGFloat>(width);
    const auto h = static_cast<CGFloat>(height);
    NSColor::blackColor()->setFill();
    NSRectFill(NSMakeRect(0, 0, w, h));
    // The first line's top lands 330 pixels below the picture's top edge.
    const CGFloat y = static_cast<CGFloat>(-static_cast<long>(height) / 2 + 30);
    NSStringDrawInRect(text, NSMakeRect(0, y, w, h), textFontAttributes.get());
    NSGraphicsContext::restoreGraphicsState();
    graphicsContext->flushGraphics();
  }
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  return buffer;
}
