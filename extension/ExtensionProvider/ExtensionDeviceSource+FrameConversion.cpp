// Frame conversion: the newest received payload copied into a fresh
// 1280 x 720 '2vuy' pixel buffer.

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/link/NetworkLayer.h"
#include "framelink/FramePicture.h"

cf::Ref<CVPixelBufferRef> ExtensionDeviceSource::createCVPixelBufferWithSuccess() {
  if (!rebuildVideoDescription(_formatType)) return nullptr;
  // A buffer made after the last frame was sent, if there is one: making one
  // (its shared memory filled black) takes several times the copy.
  cf::Ref<CVPixelBufferRef> buffer = std::move(_spareFrame);
  if (!buffer) buffer = newFramePicture();
  if (!buffer) return nullptr;
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()));
  if (!base) {
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
    return nullptr;
  }
  auto payload = link_.dataqueue.dequeue();
  if (!payload) {
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
    _spareFrame = std::move(buffer);  // untouched: still black, kept for the next frame
    return nullptr;
  }
  framelink::copyPayloadToPicture(framelink::ByteView((*payload)->bytes(), (*payload)->length()), base,
                                  CVPixelBufferGetBytesPerRow(buffer.get()), CVPixelBufferGetHeight(buffer.get()));
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  return buffer;
}

cf::Ref<CVPixelBufferRef> ExtensionDeviceSource::newFramePicture() {
  auto attributes = pixelBufferAttributes(_formatType);
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, _formatType, attributes.get(), buffer.put());
  return buffer;
}
