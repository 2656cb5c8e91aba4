/*
 * Draws text through the CoreText and AppKit style functions and judges the result by where lit
 * pixels fall, not by comparing with stored pictures. Expected positions are computed from the
 * font's own metrics and the measured line width, with tolerances for side bearings, overshoot and
 * anti-aliasing, so the tests do not depend on exact glyph shapes. TestBitmap gives the bounds of
 * the ink, and tones() sorts pixels into partly and fully lit. User space has y pointing up while
 * memory rows run downwards, so vertical expectations are subtracted from the bitmap's height.
 * AppKit style drawing goes to the thread's current context, which must be set before drawing and
 * put back afterwards.
 */
#include <gtest/gtest.h>

#include <thread>

#include "PngDump.h"
#include "TestBitmap.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/graphics/CFAttributedString.h"
#include "platform/graphics/CTFont.h"
#include "platform/graphics/CTLine.h"
#include "platform/graphics/CTStringAttributes.h"
#include "platform/graphics/NSAttributedString.h"
#include "platform/graphics/NSColor.h"
#include "platform/graphics/NSFont.h"
#include "platform/graphics/NSGraphicsContext.h"
#include "platform/graphics/NSMutableParagraphStyle.h"
#include "platform/graphics/NSStringDrawing.h"

using namespace graphics_test;

namespace {

// A CoreText function with Copy in its name hands over a reference, which adopt() takes on so that
// it is released on return.
std::string familyOf(CTFontRef font) {
  cf::Ref<CFStringRef> family = cf::adopt(CTFontCopyFamilyName(font));
  return cf::toStdString(family.get());
}

// The dictionary is created with the CFType callbacks, which retain keys and values, so the
// caller's references may go away while the dictionary lives on.
cf::Ref<CFDictionaryRef> dictionary(std::vector<std::pair<CFStringRef, CFTypeRef>> entries) {
  std::vector<const void*> keys, values;
  for (auto& [key, value] : entries) {
    keys.push_back(key);
    values.push_back(value);
  }
  return cf::adopt(CFDictionaryCreate(nullptr, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                                      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// Counts of pixels that are partly and fully lit, and whether every pixel is
// grey (R = G = B) with an opaque alpha byte.
struct Tones {
  long partial = 0;
  long full = 0;
  // Starts true and is only ever cleared, so a single coloured or non-opaque pixel decides it for
  // the whole bitmap.
  bool allGreyAndOpaque = true;
};
// Brightness is judged by the first colour byte alone. That suffices for grey pictures, and
// allGreyAndOpaque tells whether the picture was one.
Tones tones(const TestBitmap& bitmap, int alphaIndex) {
  Tones t;
  for (std::size_t row = 0; row < bitmap.height(); ++row) {
    for (std::size_t x = 0; x < bitmap.width(); ++x) {
      std::array<UInt8, 4> p = bitmap.pixel(x, row);
      const UInt8 alpha = p[alphaIndex];
      std::array<UInt8, 3> rgb{};
      // Packs the three colour bytes in memory order by skipping the alpha byte: with alphaIndex 0
      // they are bytes 1 to 3, with 3 they are bytes 0 to 2.
      for (int i = 0, k = 0; i < 4; ++i)
        if (i != alphaIndex) rgb[k++] = p[i];
      if (alpha != 0xFF || rgb[0] != rgb[1] || rgb[1] != rgb[2]) t.allGreyAndOpaque = false;
      if (rgb[0] == 0xFF)
        ++t.full;
      else if (rgb[0] != 0)
        ++t.partial;
    }
  }
  return t;
}

TEST(CTFont, NamedAndSystemFontsResolveToInstalledFaces) {
  cf::Ref<CTFontRef> arial = cf::adopt(CTFontCreateWithName(CFSTR("Arial"), 144, nullptr));
  ASSERT_TRUE(arial);
  const std::string arialFamily = familyOf(arial.get());
  // The face that answers for Arial depends on the fonts installed, so any of these families is
  // accepted and the metrics below are checked only as ranges.
  EXPECT_TRUE(arialFamily == "Liberation Sans" || arialFamily == "DejaVu Sans" || arialFamily == "Arial")
      << arialFamily;
  EXPECT_EQ(CTFontGetSize(arial.get()), 144);
  EXPECT_GT(CTFontGetAscent(arial.get()), 100);
  EXPECT_LT(CTFontGetAscent(arial.get()), 144);
  EXPECT_GT(CTFontGetDescent(arial.get()), 10);

  cf::Ref<CTFontRef> system = NSFont::systemFontOfSize(60);
  ASSERT_TRUE(system);
  EXPECT_EQ(familyOf(system.get()), "DejaVu Sans");
  EXPECT_EQ(CTFontGetSize(system.get()), 60);
  // Size 0 asks for the default, which is 13 for the system font but 12 for CTFontCreateWithName
  // further down.
  cf::Ref<CTFontRef> bold = NSFont::boldSystemFontOfSize(0);
  cf::Ref<CFStringRef> boldName = cf::adopt(CTFontCopyPostScriptName(bold.get()));
  EXPECT_EQ(cf::toStdString(boldName.get()), "DejaVuSans-Bold");
  EXPECT_EQ(CTFontGetSize(bold.get()), 13);

  // A PostScript name finds its face exactly.
  cf::Ref<CTFontRef> mono = cf::adopt(CTFontCreateWithName(CFSTR("DejaVuSansMono"), 0, nullptr));
  EXPECT_EQ(familyOf(mono.get()), "DejaVu Sans Mono");
  EXPECT_EQ(CTFontGetSize(mono.get()), 12);
  // An unknown family still gives the closest installed face.
  cf::Ref<CTFontRef> unknown = cf::adopt(CTFontCreateWithName(CFSTR("No Such Family Anywhere"), 20, nullptr));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(familyOf(unknown.get()).empty());
}

TEST(CTFont, RefusesWhatItCannotHonour) {
  EXPECT_EQ(CTFontCreateWithName(nullptr, 12, nullptr), nullptr);
  // The 0.3 slants the glyphs. The font is refused outright, so a caller does not get upright text
  // without noticing.
  const CGAffineTransform skew = CGAffineTransformMake(1, 0, 0.3, 1, 0, 0);
  EXPECT_EQ(CTFontCreateWithName(CFSTR("Arial"), 12, &skew), nullptr);
  EXPECT_EQ(CTFontCreateUIFontForLanguage(99, 12, nullptr), nullptr);
  EXPECT_EQ(CTFontGetSize(nullptr), 0);
  EXPECT_EQ(CTFontCopyFamilyName(nullptr), nullptr);
  // An oversized request is cut to 2048 points instead of failing, which bounds the size of the
  // glyphs to be rendered.
  cf::Ref<CTFontRef> huge = cf::adopt(CTFontCreateWithName(CFSTR("Arial"), 1e12, nullptr));
  EXPECT_EQ(CTFontGetSize(huge.get()), 2048);
}

// The extension's card: 1280 x 720 'BGRA', black, the system font at 60
// points in white, centred in the rectangle (0, -330, 1280, 720).
class StatusCardInRect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps its own reference to the paragraph style as well as the one in the
    // dictionary, so a test can still change the style after the attributes are built.
    paragraph_ = NSMutableParagraphStyle::create();
    paragraph_.get()->setAlignment(NSTextAlignmentCenter);
    font_ = NSFont::systemFontOfSize(60);
    white_ = NSColor::whiteColor();
    attributes_ = dictionary({{NSFontAttributeName, font_.get()},
                              {NSForegroundColorAttributeName, white_.get()},
                              {NSParagraphStyleAttributeName, paragraph_.get()}});
  }

  // Paints the whole bitmap black and then the text in white, through the same steps a caller of
  // the AppKit style functions takes. The threaded test calls it from several threads at once, so
  // it only reads the fixture's members.
  void draw(TestBitmap& bitmap, const char* text, CGRect rect) {
    cf::Ref<NSGraphicsContext*> wrapper = NSGraphicsContext::graphicsContextWithCGContext(bitmap.context(), false);
    ASSERT_TRUE(wrapper);
    // Saving has to come before the switch, since the restore below brings back the context that
    // was current at this moment. The wrapper check comes earlier still, so a failure there leaves
    // nothing to undo.
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(wrapper.get());
    // setFill acts on the current context, so it works only after setCurrentContext. Filling
    // everything also replaces the initial 0x55 bytes, which ink() would otherwise count as lit.
    NSColor::blackColor().get()->setFill();
    NSRectFill(NSMakeRect(0, 0, static_cast<CGFloat>(bitmap.width()), static_cast<CGFloat>(bitmap.height())));
    NSStringDrawInRect(cf::makeString(text).get(), rect, attributes_.get());
    NSGraphicsContext::restoreGraphicsState();
    wrapper.get()->flushGraphics();
  }

  cf::Ref<NSMutableParagraphStyle*> paragraph_;
  cf::Ref<CTFontRef> font_;
  cf::Ref<const NSColor*> white_;
  cf::Ref<CFDictionaryRef> attributes_;
};

TEST_F(StatusCardInRect, FirstLineTopAtTheRectangleTopAndCentred) {
  TestBitmap bitmap(1280, 720, kBGRASkipFirst);
  // The rectangle reaches from y -330 to 390. Its top edge is therefore memory row 720 - 390 =
  // 330, and its lower part hangs below the bitmap.
  draw(bitmap, "CONNECTING II...", CGRectMake(0, -330, 1280, 720));
  dumpPng(bitmap, "card-connecting-ii");

  // In this layout the alpha byte is the fourth, hence index 3. It is 0xFF in each pixel and would
  // make the whole bitmap count as ink.
  const Box ink = bitmap.ink(3);
  ASSERT_FALSE(ink.empty());
  const CGFloat ascent = CTFontGetAscent(font_.get());
  // Nothing above the rectangle's top row (memory row 330); capitals start
  // below it by the ascent less their height.
  EXPECT_GT(ink.top, 330);
  EXPECT_LT(ink.top, 330 + ascent / 2);
  // The baseline sits one ascent below the top; round letters overshoot it by
  // a pixel or two.
  EXPECT_NEAR(ink.bottom, 330 + ascent, 2.5);

  // Centred by advance: the line's box is (1280 - width) / 2 from each side,
  // and the ink lies within it, inset only by the side bearings.
  const NSSize size = NSStringSizeWithAttributes(CFSTR("CONNECTING II..."), attributes_.get());
  const CGFloat lineLeft = (1280 - size.width) / 2;
  EXPECT_GE(ink.left, lineLeft - 1);
  // The left bearing may take up to 6 pixels at 60 points. The right side is allowed 9, because
  // the line ends in a full stop with more room after it.
  EXPECT_LE(ink.left, lineLeft + 0.1 * 60);
  EXPECT_LE(ink.right, lineLeft + size.width + 1);
  EXPECT_GE(ink.right, lineLeft + size.width - 0.15 * 60);

  const Tones t = tones(bitmap, 3);
  EXPECT_TRUE(t.allGreyAndOpaque);
  // Both counts are floors far below what a line of this size yields. They catch missing text, or
  // text drawn without smoothing, and not small changes in shape.
  EXPECT_GT(t.full, 2000);
  EXPECT_GT(t.partial, 200);  // anti-aliased edges
}

TEST_F(StatusCardInRect, SymmetricTextHasEqualMargins) {
  TestBitmap bitmap(640, 200, kBGRASkipFirst);
  draw(bitmap, "HIH", CGRectMake(0, 0, 640, 150));
  const Box ink = bitmap.ink(3);
  ASSERT_FALSE(ink.empty());
  // The word reads the same mirrored, so the two side bearings cancel out and the left margin must
  // match the right one, 640 - ink.right.
  EXPECT_NEAR(ink.left, 640 - ink.right, 2);
  EXPECT_GT(ink.top, 50);  // the rectangle's top is memory row 50
}

TEST_F(StatusCardInRect, InkStaysInsideTheRectangle) {
  TestBitmap bitmap(400, 200, kBGRASkipFirst);
  // Clipping keeps the text on one line; with wrapping, the narrow rectangle would break it and
  // the cut at the right edge would go untested.
  paragraph_.get()->setLineBreakMode(NSLineBreakByClipping);
  // A rectangle narrower and lower than the line: glyphs are cut at its edges.
  draw(bitmap, "CONNECTING II...", CGRectMake(150, 100, 100, 30));
  const Box ink = bitmap.ink(3);
  ASSERT_FALSE(ink.empty());
  EXPECT_GE(ink.left, 150);
  EXPECT_LE(ink.right, 250);
  EXPECT_GE(ink.top, 70);      // user y 130
  EXPECT_LE(ink.bottom, 100);  // user y 100
}

TEST_F(StatusCardInRect, LongTextWrapsAtWordsWithinTheWidth) {
  TestBitmap bitmap(800, 400, kBGRASkipFirst);
  const CGFloat width = 500;
  draw(bitmap, "NO SIGNAL... CONNECTING I...", CGRectMake(150, 0, width, 400));
  const Box ink = bitmap.ink(3);
  ASSERT_FALSE(ink.empty());
  EXPECT_GE(ink.left, 150);
  EXPECT_LE(ink.right, 650);
  // The ink of a single line fits within its ascent plus descent, so a taller extent means that a
  // second line was drawn.
  const CGFloat lineHeight = CTFontGetAscent(font_.get()) + CTFontGetDescent(font_.get());
  EXPECT_GT(ink.bottom - ink.top, lineHeight);  // two lines
  // The rows between the two lines hold no ink.
  bool gap = false;
  // The first and last rows of the box hold ink by definition, so a blank row must lie between
  // them. One line alone would leave no such gap, because the upright strokes of its capitals run
  // unbroken from top to baseline.
  for (long row = ink.top; row < ink.bottom && !gap; ++row) {
    bool lit = false;
    for (std::size_t x = 0; x < bitmap.width() && !lit; ++x) lit = bitmap.pixel(x, row)[0] != 0;
    gap = !lit;
  }
  EXPECT_TRUE(gap);
}

TEST_F(StatusCardInRect, ReferenceCountsBalance) {
  TestBitmap bitmap(320, 120, kBGRASkipFirst);
  // Counted after the bitmap and the fixture's objects exist, so only what draw() creates and
  // fails to release can make a difference.
  const long live = cf::liveObjectCount();
  draw(bitmap, "NO SIGNAL...", CGRectMake(0, 0, 320, 100));
  EXPECT_EQ(cf::liveObjectCount(), live);
  EXPECT_EQ(NSGraphicsContext::currentContext(), nullptr);
}

TEST_F(StatusCardInRect, ThreadsDrawingAtOnceDrawTheSame) {
  // Drawn on this thread before the others start, so it shows what undisturbed drawing gives.
  TestBitmap reference(640, 160, kBGRASkipFirst);
  draw(reference, "CONNECTING I...", CGRectMake(0, -20, 640, 160));
  std::vector<std::unique_ptr<TestBitmap>> bitmaps;
  std::vector<std::thread> threads;
  // The bitmaps are all created before any thread starts, so the vector no longer changes while
  // the threads index into it.
  for (int i = 0; i < 4; ++i) bitmaps.push_back(std::make_unique<TestBitmap>(640, 160, kBGRASkipFirst));
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. Each
    // thread has its own bitmap but shares the font and attributes, which is where interference
    // would show.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) draw(*bitmaps[i], "CONNECTING I...", CGRectMake(0, -20, 640, 160));
    });
  }
  // Joining first guarantees that the drawing is finished and visible here before the buffers are
  // compared byte for byte.
  for (auto& t : threads) t.join();
  for (auto& b : bitmaps) EXPECT_EQ(b->memory(), reference.memory());
}

// The plug-in's card: 1280 x 720 '32ARGB', "Arial" at 144 points in white,
// one CoreText line with its baseline origin at (180, 330).
TEST(CTLine, DrawsAtTheTextPositionOnTheBaseline) {
  TestBitmap bitmap(1280, 720, kARGBPremultipliedFirst);
  CGContextRef context = bitmap.context();
  // The block below releases its font, colours, string and line before the second count. The
  // bitmap's context exists at both counts and cancels out.
  const long live = cf::liveObjectCount();
  {
    cf::Ref<CGColorRef> black = cf::adopt(CGColorCreateGenericRGB(0, 0, 0, 1));
    CGContextSetFillColorWithColor(context, black.get());
    CGContextFillRect(context, CGRectMake(0, 0, 1280, 720));
    cf::Ref<CTFontRef> font = cf::adopt(CTFontCreateWithName(CFSTR("Arial"), 144, nullptr));
    cf::Ref<CGColorRef> white = cf::adopt(CGColorCreateGenericRGB(1, 1, 1, 1));
    cf::Ref<CFDictionaryRef> attributes =
        dictionary({{kCTFontAttributeName, font.get()}, {kCTForegroundColorAttributeName, white.get()}});
    cf::Ref<CFAttributedStringRef> text =
        cf::adopt(CFAttributedStringCreate(nullptr, CFSTR("CONNECTING I..."), attributes.get()));
    CGContextSetTextMatrix(context, CGAffineTransformIdentity);
    cf::Ref<CTLineRef> line = cf::adopt(CTLineCreateWithAttributedString(text.get()));
    ASSERT_TRUE(line);
    EXPECT_EQ(CTLineGetGlyphCount(line.get()), 15);
    // The position has to be set before drawing, since CTLineDraw starts there and then moves it
    // on by the line's width, leaving y unchanged. The checks below rely on that.
    CGContextSetTextPosition(context, 180, 330);
    CTLineDraw(line.get(), context);
    CGFloat ascent = 0;
    const double width = CTLineGetTypographicBounds(line.get(), &ascent, nullptr, nullptr);
    EXPECT_EQ(ascent, CTFontGetAscent(font.get()));
    EXPECT_NEAR(CGContextGetTextPosition(context).x, 180 + width, 1e-9);
    EXPECT_EQ(CGContextGetTextPosition(context).y, 330);
  }
  EXPECT_EQ(cf::liveObjectCount(), live);
  dumpPng(bitmap, "card-ctline-connecting-i");

  // The alpha byte comes first in this layout, hence index 0 here and in tones().
  const Box ink = bitmap.ink(0);
  ASSERT_FALSE(ink.empty());
  EXPECT_GE(ink.left, 180);
  EXPECT_LE(ink.left, 180 + 0.1 * 144);
  // Baseline at user y 330: memory row 389 is the last row above it.
  EXPECT_NEAR(ink.bottom, 390, 3);
  // 0.73 * 144 is about 105, so the capitals should begin near row 285, give or take 7 rows.
  EXPECT_NEAR(ink.top, 390 - 0.73 * 144, 0.05 * 144);  // capital height
  const Tones t = tones(bitmap, 0);
  EXPECT_TRUE(t.allGreyAndOpaque);
  EXPECT_GT(t.partial, 200);
}

TEST(CTLine, UsesTheColourAttributeAndDefaultsToBlack) {
  TestBitmap bitmap(200, 60, kBGRASkipFirst);
  // The background must be black before ink() is asked, because any non-zero colour byte counts as
  // ink, including the initial 0x55.
  CGContextSetRGBFillColor(bitmap.context(), 0, 0, 0, 1);
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 200, 60));
  cf::Ref<CGColorRef> red = cf::adopt(CGColorCreateGenericRGB(1, 0, 0, 1));
  cf::Ref<CFDictionaryRef> attributes = dictionary({{kCTForegroundColorAttributeName, red.get()}});
  cf::Ref<CFAttributedStringRef> text = cf::adopt(CFAttributedStringCreate(nullptr, CFSTR("Red"), attributes.get()));
  cf::Ref<CTLineRef> line = cf::adopt(CTLineCreateWithAttributedString(text.get()));
  CGContextSetTextPosition(bitmap.context(), 10, 20);
  CTLineDraw(line.get(), bitmap.context());
  const Box ink = bitmap.ink(3);
  ASSERT_FALSE(ink.empty());  // the default font, Helvetica's closest face at 12 points
  bool sawPartial = false;
  for (long row = ink.top; row < ink.bottom; ++row) {
    for (long x = ink.left; x < ink.right; ++x) {
      const auto p = bitmap.pixel(x, row);
      // Red blended over black leaves blue and green at zero even on smoothed edges, so only the
      // red byte may take values in between.
      EXPECT_EQ(p[0], 0);  // blue
      EXPECT_EQ(p[1], 0);  // green
      sawPartial = sawPartial || (p[2] > 0 && p[2] < 255);
    }
  }
  EXPECT_TRUE(sawPartial);

  // No colour attribute: black glyphs on white.
  CGContextSetRGBFillColor(bitmap.context(), 1, 1, 1, 1);
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 200, 60));
  cf::Ref<CFAttributedStringRef> plain = cf::adopt(CFAttributedStringCreate(nullptr, CFSTR("Black"), nullptr));
  cf::Ref<CTLineRef> plainLine = cf::adopt(CTLineCreateWithAttributedString(plain.get()));
  CGContextSetTextPosition(bitmap.context(), 10, 20);
  CTLineDraw(plainLine.get(), bitmap.context());
  // ink() finds lit pixels and is of no use on white, so dark ones are counted instead, through
  // their blue byte.
  long dark = 0;
  for (std::size_t row = 0; row < 60; ++row)
    for (std::size_t x = 0; x < 200; ++x) dark += bitmap.pixel(x, row)[0] < 0x40;
  EXPECT_GT(dark, 20);
}

TEST(CTLine, TranslucentColourBlendsAndOffBitmapGlyphsAreCut) {
  TestBitmap bitmap(60, 30, kBGRASkipFirst);
  // Uses the context's default fill colour, since none has been set on this bitmap.
  CGContextFillRect(bitmap.context(), CGRectMake(0, 0, 60, 30));  // black
  cf::Ref<CTFontRef> font = cf::adopt(CTFontCreateWithName(CFSTR("DejaVu Sans"), 40, nullptr));
  cf::Ref<CGColorRef> halfWhite = cf::adopt(CGColorCreateGenericRGB(1, 1, 1, 0.5));
  cf::Ref<CFDictionaryRef> attributes =
      dictionary({{kCTFontAttributeName, font.get()}, {kCTForegroundColorAttributeName, halfWhite.get()}});
  cf::Ref<CFAttributedStringRef> text = cf::adopt(CFAttributedStringCreate(nullptr, CFSTR("WMW"), attributes.get()));
  cf::Ref<CTLineRef> line = cf::adopt(CTLineCreateWithAttributedString(text.get()));
  // Starts left of and below the bitmap and runs past its right edge.
  CGContextSetTextPosition(bitmap.context(), -15, -8);
  CTLineDraw(line.get(), bitmap.context());
  UInt8 brightest = 0;
  for (std::size_t row = 0; row < 30; ++row) {
    for (std::size_t x = 0; x < 60; ++x) {
      const auto p = bitmap.pixel(x, row);
      // White glyphs raise the three colour bytes equally, so the first is enough. The glyphs are
      // large enough to cover some pixels fully, and there 0.5 * 255 gives about 0x80; a higher
      // value would mean that the colour's alpha was ignored or applied wrongly.
      brightest = std::max(brightest, p[0]);
      ASSERT_EQ(p[3], 0xFF);
    }
  }
  EXPECT_NEAR(brightest, 0x80, 1);
}

TEST(CTLine, NullAndEmptyInputs) {
  EXPECT_EQ(CTLineCreateWithAttributedString(nullptr), nullptr);
  EXPECT_EQ(CFAttributedStringCreate(nullptr, nullptr, nullptr), nullptr);
  CTLineDraw(nullptr, nullptr);
  EXPECT_EQ(CTLineGetTypographicBounds(nullptr, nullptr, nullptr, nullptr), 0);

  TestBitmap bitmap(10, 10, kBGRASkipFirst, 0, 0);
  // An empty string is valid input, unlike a null one: it gives a line with no glyphs, which draws
  // nothing.
  cf::Ref<CFAttributedStringRef> empty = cf::adopt(CFAttributedStringCreate(nullptr, CFSTR(""), nullptr));
  cf::Ref<CTLineRef> line = cf::adopt(CTLineCreateWithAttributedString(empty.get()));
  ASSERT_TRUE(line);
  EXPECT_EQ(CTLineGetGlyphCount(line.get()), 0);
  CTLineDraw(line.get(), bitmap.context());
  EXPECT_TRUE(bitmap.ink(3).empty());
  // Malformed UTF-8 draws replacement glyphs rather than failing.
  cf::Ref<CFAttributedStringRef> bad = cf::adopt(CFAttributedStringCreate(nullptr, CFSTR("a\xff\xc3"), nullptr));
  cf::Ref<CTLineRef> badLine = cf::adopt(CTLineCreateWithAttributedString(bad.get()));
  // The three glyphs are the letter, one replacement for 0xFF, which cannot occur in UTF-8, and
  // one for 0xC3, a lead byte whose second byte is missing.
  EXPECT_EQ(CTLineGetGlyphCount(badLine.get()), 3);
}

TEST(CFAttributedString, KeepsItsStringAndACopyOfTheAttributes) {
  cf::Ref<CTFontRef> font = NSFont::systemFontOfSize(20);
  // Serves as a baseline instead of assuming a count of 1, since the font may have other owners.
  const CFIndex before = CFGetRetainCount(font.get());
  cf::Ref<CFMutableDictionaryRef> attributes = cf::adopt(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(attributes.get(), kCTFontAttributeName, font.get());
  cf::Ref<CFAttributedStringRef> text = cf::adopt(CFAttributedStringCreate(nullptr, CFSTR("abc"), attributes.get()));
  CFDictionaryRemoveValue(attributes.get(), kCTFontAttributeName);  // the string's copy is unaffected
  CFRange range{};
  // Index 1 lies inside the text, yet the range returned must cover the full run from 0 to 3,
  // because the same attributes apply throughout.
  CFDictionaryRef kept = CFAttributedStringGetAttributes(text.get(), 1, &range);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(CFDictionaryGetValue(kept, kCTFontAttributeName), font.get());
  EXPECT_EQ(range.location, 0);
  EXPECT_EQ(range.length, 3);
  // Valid indices are 0 to 2; the length itself is already out of range and gives null.
  EXPECT_EQ(CFAttributedStringGetAttributes(text.get(), 3, nullptr), nullptr);
  // The mutable dictionary has let go of the font, so the one extra reference belongs to the
  // string's copy. It disappears when the string is reset.
  EXPECT_EQ(CFGetRetainCount(font.get()), before + 1);
  EXPECT_EQ(cf::toStdString(CFAttributedStringGetString(text.get())), "abc");
  text.reset();
  EXPECT_EQ(CFGetRetainCount(font.get()), before);
}

TEST(NSGraphicsContext, SaveAndRestoreBringBackThePreviousCurrentContext) {
  TestBitmap a(4, 4, kBGRASkipFirst, 0, 0), b(4, 4, kBGRASkipFirst, 0, 0);
  // Flipped contexts are refused, as is a missing bitmap context, so the wrappers that do exist
  // report isFlipped() as false.
  EXPECT_EQ(NSGraphicsContext::graphicsContextWithCGContext(a.context(), true), nullptr);
  EXPECT_EQ(NSGraphicsContext::graphicsContextWithCGContext(nullptr, false), nullptr);
  cf::Ref<NSGraphicsContext*> first = NSGraphicsContext::graphicsContextWithCGContext(a.context(), false);
  cf::Ref<NSGraphicsContext*> second = NSGraphicsContext::graphicsContextWithCGContext(b.context(), false);
  EXPECT_EQ(first.get()->CGContext(), a.context());
  EXPECT_FALSE(first.get()->isFlipped());

  NSGraphicsContext::restoreGraphicsState();  // nothing saved: nothing happens
  EXPECT_EQ(NSGraphicsContext::currentContext(), nullptr);
  NSGraphicsContext::setCurrentContext(first.get());
  // Set before the save, so that white is part of the state the restore has to bring back.
  CGContextSetRGBFillColor(a.context(), 1, 1, 1, 1);
  NSGraphicsContext::saveGraphicsState();
  NSGraphicsContext::setCurrentContext(second.get());
  // Goes to the second context, which is current now. The pixel checks at the end confirm that
  // green reached only b and white only a.
  NSColor::colorWithRed(0, 1, 0, 1).get()->setFill();
  NSRectFill(NSMakeRect(0, 0, 4, 4));
  NSGraphicsContext::restoreGraphicsState();
  EXPECT_EQ(NSGraphicsContext::currentContext(), first.get());
  NSRectFill(NSMakeRect(0, 0, 4, 4));  // with a's white, which the restore brought back
  EXPECT_EQ(a.pixel(0, 0), (std::array<UInt8, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(b.pixel(0, 0), (std::array<UInt8, 4>{0, 0xFF, 0, 0xFF}));

  // The current context is the calling thread's own.
  std::thread([] { EXPECT_EQ(NSGraphicsContext::currentContext(), nullptr); }).join();
  // The current context outlasts the test on this thread, and other tests expect to find none, so
  // it is cleared before the wrappers go away.
  NSGraphicsContext::setCurrentContext(nullptr);
  NSStringDrawInRect(CFSTR("nothing to draw into"), NSMakeRect(0, 0, 4, 4), nullptr);
}

TEST(NSStringDrawing, DrawAtPointPutsTheLineBoxCornerAtThePoint) {
  TestBitmap bitmap(300, 100, kBGRASkipFirst, 0, 0);
  cf::Ref<NSGraphicsContext*> wrapper = NSGraphicsContext::graphicsContextWithCGContext(bitmap.context(), false);
  NSGraphicsContext::setCurrentContext(wrapper.get());
  cf::Ref<CTFontRef> font = NSFont::systemFontOfSize(40);
  cf::Ref<const NSColor*> white = NSColor::whiteColor();
  cf::Ref<CFDictionaryRef> attributes =
      dictionary({{NSFontAttributeName, font.get()}, {NSForegroundColorAttributeName, white.get()}});
  NSStringDrawAtPoint(CFSTR("HH"), NSMakePoint(20, 10), attributes.get());
  NSGraphicsContext::setCurrentContext(nullptr);

  const Box ink = bitmap.ink(3);
  ASSERT_FALSE(ink.empty());
  // The point is the lower left corner of the line box, with leading and descent between it and
  // the baseline. An H stands on the baseline without overshoot, so the ink should end close to
  // row 100 - baseline.
  const CGFloat baseline = 10 + CTFontGetDescent(font.get()) + CTFontGetLeading(font.get());
  EXPECT_NEAR(ink.bottom, 100 - baseline, 1.5);
  EXPECT_GE(ink.left, 20);
  EXPECT_LE(ink.left, 20 + 0.15 * 40);
  const NSSize size = NSStringSizeWithAttributes(CFSTR("HH"), attributes.get());
  EXPECT_GT(size.width, 40);
  EXPECT_NEAR(size.height, CTFontGetAscent(font.get()) + CTFontGetDescent(font.get()) + CTFontGetLeading(font.get()),
              1e-9);
}

}  // namespace
