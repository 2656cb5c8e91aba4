/*
 * Pairs a read-only base address lock with its unlock and exposes the bytes only in between.
 */
#include "tools/camera-client/PixelBufferLock.h"

namespace velmo::camera {

PixelBufferLock::PixelBufferLock(CVPixelBufferRef buffer) : buffer_(buffer) {
  if (!buffer_ || CVPixelBufferLockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return;
  locked_ = true;
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer_));
  if (base) bytes_ = {base, CVPixelBufferGetDataSize(buffer_)};
}

PixelBufferLock::~PixelBufferLock() {
  // A failed lock must not be unlocked; the flags must match the lock's.
  if (locked_) CVPixelBufferUnlockBaseAddress(buffer_, kCVPixelBufferLock_ReadOnly);
}

}  // namespace velmo::camera
