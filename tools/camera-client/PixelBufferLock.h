#pragma once
// Holds a received (read-only) pixel buffer's base address locked for as
// long as the lock lives.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/corevideo/CVPixelBuffer.h"

namespace velmo::camera {

class PixelBufferLock {
 public:
  explicit PixelBufferLock(CVPixelBufferRef buffer);
  ~PixelBufferLock();
  PixelBufferLock(const PixelBufferLock&) = delete;
  PixelBufferLock& operator=(const PixelBufferLock&) = delete;

  bool locked() const { return locked_; }
  // Empty unless locked.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  CVPixelBufferRef buffer_;
  bool locked_ = false;
  std::span<const std::uint8_t> bytes_;
};

}  // namespace velmo::camera
