// Status cards: black 1280 x 720 '32ARGB', the state's text in white at its x
// with the baseline 330 up from the bottom, and the link's message below it.

#include <gtest/gtest.h>

#include <climits>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/graphics/CFAttributedString.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGColor.h"
#include "platform/graphics/CGColorSpace.h"
#include "platform/graphics/CGContext.h"
#include "platform/graphics/CTFont.h"
#include "platform/graphics/CTLine.h"
#include "platform/graphics/CTStringAttributes.h"
#include "platform/os/log.h"
#include "tests/plugin/PumpFixture.h"

namespace {

// The edges start inverted so that the first lit pixel sets all four through min and max. They are
// inclusive: a single lit pixel at x 7 gives left 7 and right 7. Without a lit pixel right stays
// -1, which empty() tests, and left and top still hold INT_MAX, so check empty() before using an
// edge.
struct Box {
  int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
  bool empty() const { return right < 0; }
};

// Where the white pixels lie between rows `fromRow` and `toRow` (from the top).
Box litBox(const std::vector<std::uint8_t>& argb, int fromRow, int toRow) {
  Box box;
  for (int y = fromRow; y < toRow; ++y) {
    for (int x = 0; x < 1280; ++x) {
      // Rows are packed without padding, so pixel x 2 in row 1 starts at byte (1280 + 2) * 4 =
      // 5128. The cast to size_t comes first so that the whole index is computed in that type.
      const std::uint8_t* p = &argb[(static_cast<std::size_t>(y) * 1280 + x) * 4];
      // Byte 0 is alpha, which is 0xFF on the black ground too and so tells nothing. Requiring the
      // three colours above half leaves out the faint edge pixels of smoothed glyphs and keeps the
      // box tight.
      if (p[1] > 128 && p[2] > 128 && p[3] > 128) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y);
      }
    }
  }
  return box;
}

// Adds nothing to the fixture: the stream, the link and the pixel helpers come from PumpFixture,
// and the tests merely get a name of their own.
class StatusCard : public velmo::test::PumpFixture {};

TEST_F(StatusCard, EachStateDrawsItsTextAtItsPlace) {
  struct Case {
    int state;
    int x;
  };
  for (const Case& c : {Case{1, 180}, Case{2, 150}, Case{3, 120}, Case{4, 100}, Case{5, 280}}) {
    auto card = stream->createPixelBufferWithTestAnimation(c.state);
    ASSERT_TRUE(card);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(card.get()), kCVPixelFormatType_32ARGB);
    EXPECT_EQ(CVPixelBufferGetWidth(card.get()), 1280u);
    EXPECT_EQ(CVPixelBufferGetHeight(card.get()), 720u);
    const auto pixels = pixelsOf(card.get());
    EXPECT_EQ(pixels[0], 0xFF);  // opaque
    EXPECT_EQ(pixels[1], 0);     // black
    // Capitals of 144 points stand on the baseline, row 720 - 330 = 390.
    const Box text = litBox(pixels, 0, 460);
    // Must stop the test here, since the edges of an empty box are INT_MAX and -1 and the checks
    // below would report nonsense. The state is streamed so that a failure tells which case it
    // was.
    ASSERT_FALSE(text.empty()) << c.state;
    EXPECT_GE(text.left, c.x) << c.state;
    // A glyph's ink may begin a little to the right of the pen position, so up to 20 pixels are
    // allowed there, and none to the left.
    EXPECT_LE(text.left, c.x + 20) << c.state;
    // The baseline is the upper edge of row 390, so ink standing on it ends in row 389. The
    // tolerance of 3 leaves room for round letters that dip slightly below.
    EXPECT_NEAR(text.bottom, 389, 3) << c.state;
    // Arial capitals are about 0.72 of the point size high, which makes roughly 104 rows at 144
    // points.
    EXPECT_NEAR(text.bottom - text.top, 104, 12) << c.state;
  }
}

TEST_F(StatusCard, AStateOutsideTheTableIsPlainBlack) {
  // A message is set on purpose: a state without a text must hold back the message line as well,
  // so the whole height is searched below.
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_BUSY"));
  // 0 and 6 are the direct neighbours of the valid range 1 to 5, and -1 covers a negative index.
  for (int state : {0, 6, -1}) {
    const auto pixels = pixelsOf(stream->createPixelBufferWithTestAnimation(state).get());
    EXPECT_TRUE(litBox(pixels, 0, 720).empty()) << state;
  }
}

TEST_F(StatusCard, TheLinksMessageStandsBelowTheStateText) {
  os::LogCapture log;
  // Row 460 separates the two lines: the state text ends near row 390, and the message has its
  // baseline at row 720 - 200 = 520.
  EXPECT_TRUE(litBox(cardPixels(1), 460, 720).empty());  // no message yet
  EXPECT_EQ(log.count("DrexVideoData: In createPixelBufferWithTestAnimation message to show is not  nil"), 1u);

  link->messageToShow.store(std::make_shared<const std::string>("Velmo is not Running."));
  const Box message = litBox(cardPixels(1), 460, 720);
  ASSERT_FALSE(message.empty());
  // The message starts at the same x as the state's text, which is 180 for state 1.
  EXPECT_GE(message.left, 180);
  EXPECT_NEAR(message.bottom, 720 - 200, 14);  // baseline 200, with the descender of "g"

  // An empty message differs from none: with a null pointer the area below the state text stays
  // black, while an empty string brings up a fallback text.
  link->messageToShow.store(std::make_shared<const std::string>(""));
  EXPECT_FALSE(litBox(cardPixels(2), 460, 720).empty());  // "Velmo is not Running"
  EXPECT_EQ(log.count("DrexVideoData: In createPixelBufferWithTestAnimation message to show is  nil"), 1u);
}

TEST_F(StatusCard, ACardLeavesNothingBehind) {
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_BUSY"));
  stream->createPixelBufferWithTestAnimation(5);  // fonts found once stay found
  // Counted after a first card of the same state and message, so that the fonts and the lines the
  // stream keeps are already included. The second card's buffer is dropped at once, so the count
  // must come back to this value.
  const long live = cf::liveObjectCount();
  stream->createPixelBufferWithTestAnimation(5);
  EXPECT_EQ(cf::liveObjectCount(), live);
}

// A card drawn from scratch onto a black card, each line laid out anew, as
// the cards were drawn before their lines were kept.
std::vector<std::uint8_t> drawnCard(const char* text, CGFloat x, const std::string* message) {
  std::vector<std::uint8_t> pixels(1280 * 720 * 4);
  auto colorSpace = cf::adopt(CGColorSpaceCreateDeviceRGB());
  // This layout puts alpha, red, green and blue in that order in memory with 5120 bytes to a row,
  // as in the stream's 32ARGB buffers. The byte-for-byte comparison depends on it.
  auto context = cf::adopt(CGBitmapContextCreate(pixels.data(), 1280, 720, 8, 1280 * 4, colorSpace.get(),
                                                 kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Big));
  auto black = cf::adopt(CGColorCreateGenericRGB(0, 0, 0, 1));
  CGContextSetFillColorWithColor(context.get(), black.get());
  // The vector starts out as zeros, which is transparent. The fill is what raises alpha to 0xFF
  // and makes the ground opaque.
  CGContextFillRect(context.get(), CGRectMake(0, 0, 1280, 720));
  auto draw = [&](const std::string& line, CGFloat size, CGFloat y) {
    auto font = cf::adopt(CTFontCreateWithName(CFSTR("Arial"), size, nullptr));
    auto white = cf::adopt(CGColorCreateGenericRGB(1, 1, 1, 1));
    const void* keys[] = {kCTFontAttributeName, kCTForegroundColorAttributeName};
    const void* values[] = {font.get(), white.get()};
    // The CFType callbacks let the dictionary retain its keys and values, so it does not depend on
    // the raw pointers in the two arrays staying owned here.
    auto attributes = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks));
    auto string = cf::makeString(line);
    auto attributed = cf::adopt(CFAttributedStringCreate(kCFAllocatorDefault, string.get(), attributes.get()));
    auto laidOut = cf::adopt(CTLineCreateWithAttributedString(attributed.get()));
    // The text position is stored in the text matrix, so the matrix has to be reset first. In the
    // other order the reset would move the line back to the origin.
    CGContextSetTextMatrix(context.get(), CGAffineTransformIdentity);
    CGContextSetTextPosition(context.get(), x, y);
    CTLineDraw(laidOut.get(), context.get());
  };
  // The message depends on the state's text: with an empty text, as for state 0, the card stays
  // plain black even if a message is given.
  if (*text) {
    draw(text, 144, 330);
    if (message) draw(*message, 48, 200);
  }
  return pixels;
}

// Cards made from kept lines are byte for byte the card drawn from scratch,
// for every state and message, the first time and again; a card made again
// lays out nothing new, and a changed message lays out its own line.
TEST_F(StatusCard, KeptLinesMakeTheVeryCardDrawnFromScratch) {
  const struct {
    int state;
    const char* text;
    CGFloat x;
  } states[] = {{5, "NO SIGNAL...", 280}, {1, "CONNECTING I...", 180}, {2, "CONNECTING II...", 150},
                {3, "CONNECTING III...", 120}, {4, "CONNECTING IV...", 100}, {0, "", 0}};
  const std::shared_ptr<const std::string> messages[] = {
      nullptr, std::make_shared<const std::string>(""), std::make_shared<const std::string>("Velmo is not Running."),
      std::make_shared<const std::string>("DEVICE_BUSY")};
  for (const auto& message : messages) {
    link->messageToShow.store(message);
    // Three cases: no message gives an empty string that is not drawn, an empty message gives the
    // fallback without a full stop, and other messages stand for themselves.
    const std::string shown = message && message->empty() ? "Velmo is not Running" : message ? *message : "";
    for (const auto& s : states) {
      const auto expected = drawnCard(s.text, s.x, message ? &shown : nullptr);
      EXPECT_EQ(cardPixels(s.state), expected) << "state " << s.state << ", message " << (message ? shown : "(none)");
      // Taken after the first card of this state and message, whose lines may have been new. The
      // identical second card must leave the counter where it is.
      const std::size_t layouts = stream->cardLineLayouts();
      EXPECT_EQ(cardPixels(s.state), expected) << "again: state " << s.state;
      EXPECT_EQ(stream->cardLineLayouts(), layouts) << "state " << s.state;
    }
  }
  const std::size_t layouts = stream->cardLineLayouts();
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_NOT_FOUND"));
  cardPixels(1);
  // State 1's text was laid out in the loop above and is still kept, so the new message accounts
  // for the single extra layout.
  EXPECT_EQ(stream->cardLineLayouts(), layouts + 1);
}

TEST_F(StatusCard, TheKeptLinesGoWithTheStream) {
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_BUSY"));
  { Stream::init()->createPixelBufferWithTestAnimation(5); }  // fonts found once stay found
  const long live = cf::liveObjectCount();
  {
    auto fresh = Stream::init();
    fresh->setInterface(link);
    for (int i = 0; i < 20; ++i) {
      link->messageToShow.store(std::make_shared<const std::string>("message " + std::to_string(i)));
      fresh->createPixelBufferWithTestAnimation(1 + i % 5);
    }
    // The 20 messages differ and take one layout apiece. The states run through 1 to 5 four times,
    // but their five texts are laid out once: 20 + 5 = 25.
    EXPECT_EQ(fresh->cardLineLayouts(), 25u);
  }
  // The inner block has destroyed the stream by now, so a line or font reference still held beyond
  // its life would show as a higher count.
  EXPECT_EQ(cf::liveObjectCount(), live);
}

}  // namespace
