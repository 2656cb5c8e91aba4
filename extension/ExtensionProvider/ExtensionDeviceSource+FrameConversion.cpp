// Frame conversion: the newest received payload copied into a fresh
// 1280 x 720 '2vuy' pixel buffer.

#include <algorithm>
#include <cstring>

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/link/NetworkLayer.h"

namespace {

// '2vuy' black (Cb 128, Y' 16, Cr 128, Y' 16) from byte `from` to `to` of a row.
void fillBlack2vuy(std::uint8_t* row, std::size_t from, std::size_t to) {
  static constexpr std::uint8_t kBlackPair[4] = {0x80, 0x10, 0x80, 0x10};
  for (std::size_t i = from; i < to; ++i) row[i] = kBlackPair[i % 4];
}

// Copies the payload's rows onto the buffer's rows. A payload longer than one
// picture is cut at the picture's end; rows a shorter payload does not reach
// are black, so a reused buffer never shows an older picture.
void copyPayload(const NSData& payload, std::uint8_t* base, std::size_t bytesPerRow, std::size_t height) {
  constexpr std::size_t kRowBytes = 2560;
  const std::uint8_t* source = payload.bytes();
  const std::size_t available = payload.length();
  if (bytesPerRow == kRowBytes && available >= kRowBytes * height) {
    std::memcpy(base, source, kRowBytes * height);
    return;
  }
  for (std::size_t row = 0; row < height; ++row) {
    const std::size_t offset = row * kRowBytes;
    const std::size_t copied = offset < available ? std::min(kRowBytes, available - offset) : 0;
    std::uint8_t* target = base + row * bytesPerRow;
    if (copied) std::memcpy(target, source + offset, copied);
    if (copied < kRowBytes) fillBlack2vuy(target, copied, kRowBytes);
  }
}

}  // namespace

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
  auto payload = link_.dataqueue.dequeue();
  if (!payload) {
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
    return nullptr;
  }
  copyPayload(**payload, base, CVPixelBufferGetBytesPerRow(buffer.get()), CVPixelBufferGetHeight(buffer.get()));
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  return buffer;
}
