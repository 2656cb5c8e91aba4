/*
 * Constants that combine into one bitmap info value: the low five bits hold the alpha choice, bit
 * 8 marks float components and bits 12 to 14 hold the byte order.
 */
#pragma once
// Bitmap info: where the alpha channel sits and the byte order of a pixel.

#include "platform/corefoundation/CFBase.h"

using CGBitmapInfo = UInt32;
using CGImageAlphaInfo = UInt32;

inline constexpr CGImageAlphaInfo kCGImageAlphaNone = 0;
inline constexpr CGImageAlphaInfo kCGImageAlphaPremultipliedLast = 1;
inline constexpr CGImageAlphaInfo kCGImageAlphaPremultipliedFirst = 2;
inline constexpr CGImageAlphaInfo kCGImageAlphaLast = 3;
inline constexpr CGImageAlphaInfo kCGImageAlphaFirst = 4;
inline constexpr CGImageAlphaInfo kCGImageAlphaNoneSkipLast = 5;
inline constexpr CGImageAlphaInfo kCGImageAlphaNoneSkipFirst = 6;
inline constexpr CGImageAlphaInfo kCGImageAlphaOnly = 7;

// The alpha choices are numbers, not flags, so mask and compare: testing single bits would take 6
// (skip first) for 2 (premultiplied first).
inline constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1F;
inline constexpr CGBitmapInfo kCGBitmapFloatComponents = 1 << 8;
// For example, 0x2006 masked with 0x7000 gives 0x2000, 32-bit little, and with 0x1F gives 6, skip
// first.
inline constexpr CGBitmapInfo kCGBitmapByteOrderMask = 0x7000;
inline constexpr CGBitmapInfo kCGBitmapByteOrderDefault = 0 << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder16Little = 1 << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2 << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder16Big = 3 << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Big = 4 << 12;
