/*
 * Chooses the memory a payload is read into. A length that fits one frame gets a new pixel buffer,
 * which is checked for padding, locked and wrapped as a byte buffer sharing its pixels. If a step
 * fails, the result is empty and the link client reads into ordinary memory instead. The
 * attributes used for the pixel buffer are built by a function that other picture makers can call
 * too.
 */
#include "extension/link/PictureReceiver.h"

#include "framelink/FrameLink.h"
#include "framelink/FramePicture.h"
#include "platform/corefoundation/CFNumber.h"

cf::Ref<CFDictionaryRef> pictureAttributes(OSType pixelFormat, std::size_t rowAlignment) {
  const SInt32 width = framelink::kFrameWidth;
  const SInt32 height = framelink::kFrameHeight;
  const auto format = static_cast<SInt32>(pixelFormat);
  auto widthNumber = cf::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &width));
  auto heightNumber = cf::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &height));
  auto formatNumber = cf::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &format));
  // Left empty: the key's presence alone asks for IOSurface backing, with default properties.
  auto surfaceProperties = cf::adopt(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks));
  // Room for the four fixed entries and the optional alignment. The type callbacks retain what is
  // added, so the local references can go at return.
  CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(kCFAllocatorDefault, 5, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(attributes, kCVPixelBufferWidthKey, widthNumber.get());
  CFDictionarySetValue(attributes, kCVPixelBufferHeightKey, heightNumber.get());
  CFDictionarySetValue(attributes, kCVPixelBufferPixelFormatTypeKey, formatNumber.get());
  CFDictionarySetValue(attributes, kCVPixelBufferIOSurfacePropertiesKey, surfaceProperties.get());
  // With 0 the key is left out and the platform picks the row length.
  if (rowAlignment > 0) {
    const auto alignment = static_cast<SInt64>(rowAlignment);
    auto alignmentNumber = cf::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &alignment));
    CFDictionarySetValue(attributes, kCVPixelBufferBytesPerRowAlignmentKey, alignmentNumber.get());
  }
  // Hands the creation reference to the result, so nothing is released here.
  return cf::adopt(static_cast<CFDictionaryRef>(attributes));
}

PictureReceiver::PictureReceiver(std::size_t rowAlignment) : rowAlignment_(rowAlignment) {}

std::optional<PictureReceiver::Target> PictureReceiver::targetFor(std::size_t length) const {
  // Most reads (headers, replies, odd payloads) end here, before any memory is asked for.
  if (!framelink::payloadIsPicture(length, framelink::kFrameBytesPerRow, framelink::kFrameHeight)) return std::nullopt;
  cf::Ref<CVPixelBufferRef> picture;
  if (CVPixelBufferCreate(kCFAllocatorDefault, framelink::kFrameWidth, framelink::kFrameHeight,
                          kCVPixelFormatType_422YpCbCr8,
                          // Made anew for each picture: the receiver keeps no
                          // platform object alive between reads.
                          pictureAttributes(kCVPixelFormatType_422YpCbCr8, rowAlignment_).get(),
                          picture.put()) != kCVReturnSuccess ||
      !picture) {
    return std::nullopt;
  }
  // The picture's own rows decide: padded ones would put payload bytes in the padding.
  if (!framelink::payloadIsPicture(length, CVPixelBufferGetBytesPerRow(picture.get()),
                                   CVPixelBufferGetHeight(picture.get()))) {
    // For example, 1280 pixels of two bytes make a 2560-byte row and a payload of 1,843,200 bytes.
    // Aligned to 1024, the row grows to 3072, so that payload passes the first check and is turned
    // away here.
    return std::nullopt;
  }
  // The base address is only valid under a lock, and flag 0 asks for write access because the
  // socket fills the pixels.
  if (CVPixelBufferLockBaseAddress(picture.get(), 0) != kCVReturnSuccess) return std::nullopt;
  void* base = CVPixelBufferGetBaseAddress(picture.get());
  if (!base) {
    // No buffer exists yet to release the lock, so it is undone by hand.
    CVPixelBufferUnlockBaseAddress(picture.get(), 0);
    return std::nullopt;
  }
  // The buffer keeps the picture, and its lock, for as long as anyone reads the bytes through it.
  auto buffer = NSData::dataWithBytesNoCopy(base, length, [held = picture](void*, std::size_t) {
    // Balances the lock taken above and must pass the same flags.
    CVPixelBufferUnlockBaseAddress(held.get(), 0);
  });
  // The release block holds its own reference, so moving this one out does not affect it.
  return Target{std::move(buffer), std::move(picture)};
}
