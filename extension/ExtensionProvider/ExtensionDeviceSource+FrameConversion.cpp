// Frame conversion: the received payload FrameSelection picks copied into a fresh
// 1280 x 720 '2vuy' pixel buffer.

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/link/NetworkLayer.h"
#include "framelink/FramePicture.h"

cf::Ref<CVPixelBufferRef> ExtensionDeviceSource::createCVPixelBufferWithSuccess() {
  if (!rebuildVideoDescription(_formatType)) return nullptr;
  auto attributes = pixelBufferAttributes(CMFormatDescriptionGetMediaSubType(_videoDescription.get()));
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, 1280, 720, _formatType, attributes.get(), buffer.put());
  if (!buffer) return nullptr;
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  auto* base = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()));
  if (!base) {
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
    return nullptr;
  }
  auto payload = link_.dataqueue.dequeue(_frameSelection);
  if (!payload) {
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
    return nullptr;
  }
  framelink::copyPayloadToPicture(framelink::ByteView((*payload)->bytes(), (*payload)->length()), base,
                                  CVPixelBufferGetBytesPerRow(buffer.get()), CVPixelBufferGetHeight(buffer.get()));
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  return buffer;
}
