/*
 * Fills rectangles through the bitmap context functions and compares the raw bytes that end up in
 * memory owned by the test. TestBitmap supplies that memory with a context over it, prefilled with
 * 0x55 unless a test passes another value, so bytes that were not written can be told apart. Two
 * parameterised fixtures carry no state of their own: one runs the same fills over several pixel
 * layouts, the other passes parameter combinations that must be refused. The other tests cover
 * coordinates, blending, wrong references, colour clamping and reference counts, the last by
 * comparing live object counts before and after.
 */
#include "platform/graphics/CGBitmapContext.h"

#include <gtest/gtest.h>

#include <cmath>

#include "TestBitmap.h"
#include "platform/graphics/CGColor.h"
#include "platform/os/stdio.h"
#include "platform/os/test/Capture.h"

using namespace graphics_test;

namespace {

// Expected bytes are listed in memory order, not as a 32-bit word. The three colour components
// differ from each other and from the alpha value, so swapped channels cannot pass unnoticed.
struct LayoutCase {
  const char* name;
  CGBitmapInfo info;
  std::array<UInt8, 4> black;  // memory bytes of opaque black
  std::array<UInt8, 4> color;  // memory bytes of opaque R 0x10, G 0x20, B 0x30
};

class FillLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FillLayout, OpaqueFillsWriteExactBytesAndLeavePaddingAlone) {
  const LayoutCase& c = GetParam();
  // The stride is 37 * 4 + 12 = 160 bytes.
  TestBitmap bitmap(37, 5, c.info, 12);  // odd width, padded rows: no whole-buffer shortcut
  ASSERT_TRUE(bitmap.context());

  // No colour has been set yet, so this also checks that a new context fills with opaque black.
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 37, 5));
  for (std::size_t row = 0; row < 5; ++row) {
    for (std::size_t x = 0; x < 37; ++x) ASSERT_EQ(bitmap.pixel(x, row), c.black) << x << "," << row;
  }

  // Dividing by 255 gives components that scale back to exactly 0x10, 0x20 and 0x30, which allows
  // comparing bytes without a tolerance.
  cf::Ref<CGColorRef> color = cf::adopt(CGColorCreateGenericRGB(0x10 / 255.0, 0x20 / 255.0, 0x30 / 255.0, 1));
  CGContextSetFillColorWithColor(bitmap.context(), color.get());
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 37, 5));
  for (std::size_t row = 0; row < 5; ++row) {
    for (std::size_t x = 0; x < 37; ++x) ASSERT_EQ(bitmap.pixel(x, row), c.color) << x << "," << row;
    // Bytes 148 to 159 of each row lie beyond the last pixel and must still hold the 0x55 written
    // by TestBitmap.
    for (std::size_t pad = 37 * 4; pad < bitmap.stride(); ++pad) {
      ASSERT_EQ(bitmap.memory()[row * bitmap.stride() + pad], 0x55) << "padding of row " << row;
    }
  }
}

// The expected bytes follow from the pixel as a 32-bit word. Alpha first gives 0xFF102030, stored
// as FF 10 20 30 in big-endian order and as 30 20 10 FF in little-endian order. Alpha last gives
// 0x102030FF, which little-endian order turns into FF 30 20 10. Without a byte-order flag the
// result equals the big-endian one.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FillLayout,
    ::testing::Values(
        LayoutCase{"BGRASkipFirst", kBGRASkipFirst, {0, 0, 0, 0xFF}, {0x30, 0x20, 0x10, 0xFF}},
        LayoutCase{"ARGB32Big", kARGBPremultipliedFirst, {0xFF, 0, 0, 0}, {0xFF, 0x10, 0x20, 0x30}},
        LayoutCase{"ARGBDefaultOrder", kCGImageAlphaPremultipliedFirst, {0xFF, 0, 0, 0}, {0xFF, 0x10, 0x20, 0x30}},
        LayoutCase{"BGRAPremultiplied",
                   kCGBitmapByteOrder32Little | kCGImageAlphaPremultipliedFirst,
                   {0, 0, 0, 0xFF},
                   {0x30, 0x20, 0x10, 0xFF}},
        LayoutCase{"RGBXSkipLast", kCGImageAlphaNoneSkipLast, {0, 0, 0, 0xFF}, {0x10, 0x20, 0x30, 0xFF}},
        LayoutCase{"ABGRLittle",
                   kCGBitmapByteOrder32Little | kCGImageAlphaPremultipliedLast,
                   {0xFF, 0, 0, 0},
                   {0xFF, 0x30, 0x20, 0x10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CGBitmapContext, UserSpaceHasItsOriginAtTheBottomLeft) {
  TestBitmap bitmap(8, 6, kBGRASkipFirst, 0, 0);
  CGContextSetRGBFillColor(bitmap.context(), 1, 1, 1, 1);
  // User y 0 to 1 is the bottom strip, which is the last row in memory, row 5 of 6.
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 8, 1));
  for (std::size_t row = 0; row < 6; ++row) {
    for (std::size_t x = 0; x < 8; ++x) {
      const UInt8 expected = row == 5 ? 0xFF : 0;
      EXPECT_EQ(bitmap.pixel(x, row)[0], expected) << x << "," << row;
    }
  }

  // Columns 2..4 of user rows 1..2 are memory rows 3..4.
  CGContextSetRGBFillColor(bitmap.context(), 0, 0, 1, 1);
  // The rectangle spans x 2 to 5 and y 1 to 3. Flipped in a height of 6, its rows run from 6 - 3 =
  // 3 up to, but not including, 6 - 1 = 5.
  CGContextFillRect(bitmap.context(), CGRectMake(2, 1, 3, 2));
  const Box blue = [&] {
    // The box starts inside out, so the first matching pixel sets all four edges and later ones
    // only widen it. The white row does not match, since its green and red bytes are 0xFF.
    Box b{8, 6, 0, 0};
    for (long row = 0; row < 6; ++row)
      for (long x = 0; x < 8; ++x)
        if (bitmap.pixel(x, row) == std::array<UInt8, 4>{0xFF, 0, 0, 0xFF}) {
          b.left = std::min(b.left, x), b.right = std::max(b.right, x + 1);
          b.top = std::min(b.top, row), b.bottom = std::max(b.bottom, row + 1);
        }
    return b;
  }();
  EXPECT_EQ(blue.left, 2);
  EXPECT_EQ(blue.right, 5);
  EXPECT_EQ(blue.top, 3);
  EXPECT_EQ(blue.bottom, 5);
}

TEST(CGBitmapContext, FillsThePixelsWhoseCentresLieInside) {
  TestBitmap bitmap(6, 1, kBGRASkipFirst, 0, 0);
  CGContextSetRGBFillColor(bitmap.context(), 1, 1, 1, 1);
  // Centres 0.5 and 1.5 lie inside, so pixels 0 and 1 are filled although both are only partly
  // covered. The height reaches far past the bitmap and must be clipped to its single row.
  CGContextFillRect(bitmap.context(), CGRectMake(0.4, -3, 1.2, 10));  // x 0.4...1.6
  // Only centre 4.5 lies between 3.8 and 5.2. Pixels 3 and 5 are touched at their edges, but their
  // centres 3.5 and 5.5 are outside.
  CGContextFillRect(bitmap.context(), CGRectMake(5.2, 0, -1.4, 1));   // negative width: x 3.8...5.2
  const UInt8 expected[6] = {0xFF, 0xFF, 0, 0, 0xFF, 0};
  for (std::size_t x = 0; x < 6; ++x) EXPECT_EQ(bitmap.pixel(x, 0)[0], expected[x]) << x;
  // Far outside, infinite or NaN rectangles change nothing and do not crash.
  CGContextFillRect(bitmap.context(), CGRectMake(1e300, 0, 1e300, 1));
  CGContextFillRect(bitmap.context(), CGRectMake(std::nan(""), 0, 1, 1));
  for (std::size_t x = 0; x < 6; ++x) EXPECT_EQ(bitmap.pixel(x, 0)[0], expected[x]) << x;
}

TEST(CGBitmapContext, TranslucentFillsBlendSourceOver) {
  TestBitmap skip(2, 1, kBGRASkipFirst);
  CGContextFillRect(skip.context(), CGRectMake(0, 0, 2, 1));  // opaque black
  // Half of 255 is 127.5, which rounds to 0x80. The fourth byte stays 0xFF because this layout has
  // no alpha to blend.
  CGContextSetRGBFillColor(skip.context(), 1, 1, 1, 0.5);
  CGContextFillRect(skip.context(), CGRectMake(0, 0, 1, 1));
  EXPECT_EQ(skip.pixel(0, 0), (std::array<UInt8, 4>{0x80, 0x80, 0x80, 0xFF}));
  EXPECT_EQ(skip.pixel(1, 0), (std::array<UInt8, 4>{0, 0, 0, 0xFF}));

  // With a real alpha byte the colour is stored premultiplied.
  TestBitmap argb(1, 1, kARGBPremultipliedFirst, 0, 0);  // transparent black
  // Over transparent black, alpha and red both become 0.5 * 255, rounded to 0x80. Straight alpha
  // would have stored red as 0xFF.
  CGContextSetRGBFillColor(argb.context(), 1, 0, 0, 0.5);
  CGContextFillRect(argb.context(), CGRectMake(0, 0, 1, 1));
  EXPECT_EQ(argb.pixel(0, 0), (std::array<UInt8, 4>{0x80, 0x80, 0, 0}));
}

// One set of arguments for CGBitmapContextCreate; `withSpace` chooses between a real RGB colour
// space and a null one.
struct Refusal {
  const char* name;
  std::size_t width, height, bitsPerComponent, bytesPerRow;
  CGBitmapInfo info;
  bool withSpace;
};

class UnsupportedBitmap : public ::testing::TestWithParam<Refusal> {};

TEST_P(UnsupportedBitmap, ReturnsNullptrAndSaysWhy) {
  const Refusal& r = GetParam();
  std::vector<UInt8> memory(64 * 64 * 8);
  cf::Ref<CGColorSpaceRef> space = cf::adopt(CGColorSpaceCreateDeviceRGB());
  // Counted after the colour space exists, so a difference at the end can only come from objects
  // that the refused call left behind.
  const long live = cf::liveObjectCount();
  os::OutputCapture errors(os::standardError());
  CGContextRef context = CGBitmapContextCreate(memory.data(), r.width, r.height, r.bitsPerComponent, r.bytesPerRow,
                                               r.withSpace ? space.get() : nullptr, r.info);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(errors.count("CGBitmapContextCreate: unsupported parameter combination"), 1u) << errors.text();
  EXPECT_EQ(cf::liveObjectCount(), live);
}

// Rows of 31 bytes are one short of the 32 that eight pixels need. The sixteen-bit case does have
// room for its rows, 8 * 8 = 64 bytes, so the component size is what gets it refused. The huge one
// would need 2^40 * 4 * 8 = 2^45 bytes.
INSTANTIATE_TEST_SUITE_P(Refusals, UnsupportedBitmap,
                         ::testing::Values(Refusal{"NoAlphaByte", 8, 8, 8, 32, kCGImageAlphaNone, true},
                                           Refusal{"StraightAlphaLast", 8, 8, 8, 32, kCGImageAlphaLast, true},
                                           Refusal{"StraightAlphaFirst", 8, 8, 8, 32, kCGImageAlphaFirst, true},
                                           Refusal{"AlphaOnly", 8, 8, 8, 32, kCGImageAlphaOnly, true},
                                           Refusal{"SixteenBitOrder", 8, 8, 8, 32,
                                                   kCGBitmapByteOrder16Little | kCGImageAlphaNoneSkipFirst, true},
                                           Refusal{"FloatComponents", 8, 8, 8, 32,
                                                   kCGBitmapFloatComponents | kCGImageAlphaPremultipliedLast, true},
                                           Refusal{"SixteenBitComponents", 8, 8, 16, 64, kARGBPremultipliedFirst, true},
                                           Refusal{"UnknownBits", 8, 8, 8, 32,
                                                   0x80000u | kCGImageAlphaPremultipliedFirst, true},
                                           Refusal{"NoColorSpace", 8, 8, 8, 32, kBGRASkipFirst, false},
                                           Refusal{"ZeroWidth", 0, 8, 8, 32, kBGRASkipFirst, true},
                                           Refusal{"ZeroHeight", 8, 0, 8, 32, kBGRASkipFirst, true},
                                           Refusal{"RowsTooShort", 8, 8, 8, 31, kBGRASkipFirst, true},
                                           Refusal{"Huge", std::size_t(1) << 40, 8, 8, 0, kBGRASkipFirst, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CGBitmapContext, RowsOfZeroBytesAreWidthTimesFourAndMemoryIsRequired) {
  std::vector<UInt8> bytes(3 * 2 * 4, 0);
  cf::Ref<CGColorSpaceRef> space = cf::adopt(CGColorSpaceCreateDeviceRGB());
  cf::Ref<CGContextRef> context =
      cf::adopt(CGBitmapContextCreate(bytes.data(), 3, 2, 8, 0, space.get(), kBGRASkipFirst));
  ASSERT_TRUE(context);
  CGContextFillRect(context.get(), CGRectMake(0, 0, 3, 2));
  // With a derived stride of 3 * 4 = 12, byte 23 is the fourth byte of the last pixel, so 0xFF
  // there shows that the second row was placed directly after the first.
  EXPECT_EQ(bytes[23], 0xFF);
  EXPECT_EQ(bytes[22], 0);

  os::OutputCapture errors(os::standardError());
  EXPECT_EQ(CGBitmapContextCreate(nullptr, 3, 2, 8, 0, space.get(), kBGRASkipFirst), nullptr);
  EXPECT_EQ(errors.count("CGBitmapContextCreate: unsupported parameter combination (memory)"), 1u) << errors.text();
}

TEST(CGBitmapContext, NullAndForeignReferencesAreIgnored) {
  CGContextRef none = nullptr;
  CGContextSetRGBFillColor(none, 1, 1, 1, 1);
  CGContextSetFillColorWithColor(none, nullptr);
  CGContextFillRect(none, CGRectMake(0, 0, 1, 1));
  CGContextSaveGState(none);
  CGContextRestoreGState(none);
  CGContextSetTextPosition(none, 1, 2);
  EXPECT_EQ(CGContextGetTextPosition(none).x, 0);

  // A colour is not a context; a context is not a colour.
  cf::Ref<CGColorRef> color = cf::adopt(CGColorCreateGenericRGB(1, 0, 0, 1));
  // The static type is wrong on purpose: the callee has to recognise the object's real type at run
  // time before it touches any context fields. The const_cast is needed because reinterpret_cast
  // cannot drop const.
  auto foreign = reinterpret_cast<CGContextRef>(const_cast<CGColor*>(color.get()));
  CGContextFillRect(foreign, CGRectMake(0, 0, 1, 1));
  TestBitmap bitmap(1, 1, kBGRASkipFirst, 0, 0);
  CGContextSetFillColorWithColor(bitmap.context(), reinterpret_cast<CGColorRef>(bitmap.context()));
  // The memory starts as zeros, so the 0xFF in the fourth byte proves that this fill ran, and the
  // black shows that the rejected colour changed nothing.
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 1, 1));
  EXPECT_EQ(bitmap.pixel(0, 0), (std::array<UInt8, 4>{0, 0, 0, 0xFF}));  // still the default black
}

TEST(CGColor, ComponentsAreClampedAndKept) {
  // Values below 0 become 0 and those above 1 become 1. NaN compares false with everything, so it
  // needs a defined result of its own, here 0.
  cf::Ref<CGColorRef> color = cf::adopt(CGColorCreateGenericRGB(-1, 0.25, 2, std::nan("")));
  ASSERT_TRUE(color);
  const CGFloat* c = CGColorGetComponents(color.get());
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 0.25);
  EXPECT_EQ(c[2], 1);
  EXPECT_EQ(c[3], 0);
  cf::Ref<CGColorRef> same = cf::adopt(CGColorCreateGenericRGB(0, 0.25, 1, 0));
  // Equality goes by the stored components, so a clamped colour equals one created with the
  // clamped values.
  EXPECT_TRUE(CFEqual(color.get(), same.get()));
}

TEST(CGBitmapContext, ReferenceCountsBalance) {
  // References are handled by hand here, without cf::Ref, so each Create and Retain needs its own
  // CFRelease or equivalent.
  const long live = cf::liveObjectCount();
  {
    std::vector<UInt8> memory(16 * 16 * 4);
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGContextRef context = CGBitmapContextCreate(memory.data(), 16, 16, 8, 64, space, kARGBPremultipliedFirst);
    ASSERT_NE(context, nullptr);
    CGColorSpaceRelease(space);  // the context keeps its own reference
    CGColorRef black = CGColorCreateGenericRGB(0, 0, 0, 1);
    CGContextSetFillColorWithColor(context, black);
    // The fill below still uses this colour, so the context must hold what it needs of it beyond
    // the caller's release.
    CFRelease(black);
    CGContextFillRect(context, CGRectMake(0, 0, 16, 16));
    // CFRetain returns its argument and raises the count from 1 to 2, which the two releases below
    // bring back to zero.
    EXPECT_EQ(CFRetain(context), context);
    EXPECT_EQ(CFGetRetainCount(context), 2);
    CFRelease(context);
    CFRelease(context);
  }
  EXPECT_EQ(cf::liveObjectCount(), live);
}

}  // namespace
