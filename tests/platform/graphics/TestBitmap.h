#pragma once
// A bitmap context over test-owned memory, with the questions tests ask of
// its pixels.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <vector>

#include "platform/graphics/CGBitmapContext.h"

namespace graphics_test {

inline constexpr CGBitmapInfo kBGRASkipFirst = kCGBitmapByteOrder32Little | kCGImageAlphaNoneSkipFirst;
inline constexpr CGBitmapInfo kARGBPremultipliedFirst = kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big;

// Pixel rectangle in memory order: columns [left, right), rows [top, bottom),
// row 0 first in memory.
struct Box {
  long left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

class TestBitmap {
 public:
  // `padding` extra bytes per row are filled with 0x55 and must stay so.
  TestBitmap(std::size_t width, std::size_t height, CGBitmapInfo info, std::size_t padding = 0, UInt8 initial = 0x55)
      : width_(width), height_(height), stride_(width * 4 + padding), info_(info), memory_(stride_ * height, initial) {
    cf::Ref<CGColorSpaceRef> space = cf::adopt(CGColorSpaceCreateDeviceRGB());
    context_ = cf::adopt(CGBitmapContextCreate(memory_.data(), width, height, 8, stride_, space.get(), info));
  }

  CGContextRef context() const { return context_.get(); }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t stride() const { return stride_; }
  CGBitmapInfo info() const { return info_; }
  std::vector<UInt8>& memory() { return memory_; }
  std::array<UInt8, 4> pixel(std::size_t x, std::size_t row) const {
    const UInt8* p = memory_.data() + row * stride_ + x * 4;
    return {p[0], p[1], p[2], p[3]};
  }

  // Bounds of the pixels whose colour bytes (all but `alphaIndex`) are not
  // all zero.
  Box ink(int alphaIndex) const {
    Box box{static_cast<long>(width_), static_cast<long>(height_), 0, 0};
    for (std::size_t row = 0; row < height_; ++row) {
      for (std::size_t x = 0; x < width_; ++x) {
        const std::array<UInt8, 4> p = pixel(x, row);
        bool lit = false;
        for (int i = 0; i < 4; ++i) lit = lit || (i != alphaIndex && p[i] != 0);
        if (!lit) continue;
        box.left = std::min(box.left, static_cast<long>(x));
        box.right = std::max(box.right, static_cast<long>(x) + 1);
        box.top = std::min(box.top, static_cast<long>(row));
        box.bottom = std::max(box.bottom, static_cast<long>(row) + 1);
      }
    }
    return box;
  }

 private:
  std::size_t width_, height_, stride_;
  CGBitmapInfo info_;
  std::vector<UInt8> memory_;
  cf::Ref<CGContextRef> context_;
};

}  // namespace graphics_test
