// Frame conversion: the received payload FrameSelection picks, as a fresh
// 1280 x 720 '2vuy' pixel buffer. A payload the link client read straight
// into such a buffer is that buffer already; any other is copied into one.

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/link/NetworkLayer.h"
#include "framelink/FramePicture.h"

namespace {

// Whether `payload` lies in a picture that is what copying it into a fresh
// buffer would make: `width` x `height` of `format`, rows unpadded, filled
// exactly by the payload's bytes in their order.
bool isReceivedPicture(const LinkPayload& payload, std::size_t width, std::size_t height, OSType format) {
  CVPixelBufferRef picture = payload.picture();
  if (!picture) return false;
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(picture);
  return CVPixelBufferGetPixelFormatType(picture) == format && CVPixelBufferGetWidth(picture) == width &&
         CVPixelBufferGetHeight(picture) == height &&
         framelink::payloadIsPicture(payload->length(), bytesPerRow, height) &&
         CVPixelBufferGetBaseAddress(picture) == payload->bytes();
}

}  // namespace

cf::Ref<CVPixelBufferRef> ExtensionDeviceSource::createCVPixelBufferWithSuccess() {
  if (!rebuildVideoDescription(_formatType)) return nullptr;
  auto attributes = pixelBufferAttributes(CMFormatDescriptionGetMediaSubType(_videoDescription.get()));
  auto payload = link_.dataqueue.dequeue(_frameSelection);
  if (!payload) return nullptr;
  if (isReceivedPicture(*payload, 1280, 720, _formatType)) return cf::Ref<CVPixelBufferRef>::retain(payload->picture());
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, _formatType, attributes.get(), buffer.put());
  if (!buffer) return nullptr;
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()));
  if (!base) {
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
    return nullptr;
  }
  framelink::copyPayloadToPicture(framelink::ByteView((*payload)->bytes(), (*payload)->length()), base,
                                  CVPixelBufferGetBytesPerRow(buffer.get()), CVPixelBufferGetHeight(buffer.get()));
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  return buffer;
}
