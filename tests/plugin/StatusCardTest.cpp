// Status cards: black 1280 x 720 '32ARGB', the state's text in white at its x
// with the baseline 330 up from the bottom, and the link's message below it.

#include <gtest/gtest.h>

#include <climits>

#include "platform/os/log.h"
#include "tests/plugin/PumpFixture.h"

namespace {

struct Box {
  int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
  bool empty() const { return right < 0; }
};

// Where the white pixels lie between rows `fromRow` and `toRow` (from the top).
Box litBox(const std::vector<std::uint8_t>& argb, int fromRow, int toRow) {
  Box box;
  for (int y = fromRow; y < toRow; ++y) {
    for (int x = 0; x < 1280; ++x) {
      const std::uint8_t* p = &argb[(static_cast<std::size_t>(y) * 1280 + x) * 4];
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
    ASSERT_FALSE(text.empty()) << c.state;
    EXPECT_GE(text.left, c.x) << c.state;
    EXPECT_LE(text.left, c.x + 20) << c.state;
    EXPECT_NEAR(text.bottom, 389, 3) << c.state;
    EXPECT_NEAR(text.bottom - text.top, 104, 12) << c.state;
  }
}

TEST_F(StatusCard, AStateOutsideTheTableIsPlainBlack) {
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_BUSY"));
  for (int state : {0, 6, -1}) {
    const auto pixels = pixelsOf(stream->createPixelBufferWithTestAnimation(state).get());
    EXPECT_TRUE(litBox(pixels, 0, 720).empty()) << state;
  }
}

TEST_F(StatusCard, TheLinksMessageStandsBelowTheStateText) {
  os::LogCapture log;
  EXPECT_TRUE(litBox(cardPixels(1), 460, 720).empty());  // no message yet
  EXPECT_EQ(log.count("DrexVideoData: In createPixelBufferWithTestAnimation message to show is not  nil"), 1u);

  link->messageToShow.store(std::make_shared<const std::string>("Velmo is not Running."));
  const Box message = litBox(cardPixels(1), 460, 720);
  ASSERT_FALSE(message.empty());
  EXPECT_GE(message.left, 180);
  EXPECT_NEAR(message.bottom, 720 - 200, 14);  // baseline 200, with the descender of "g"

  link->messageToShow.store(std::make_shared<const std::string>(""));
  EXPECT_FALSE(litBox(cardPixels(2), 460, 720).empty());  // "Velmo is not Running"
  EXPECT_EQ(log.count("DrexVideoData: In createPixelBufferWithTestAnimation message to show is  nil"), 1u);
}

TEST_F(StatusCard, ACardLeavesNothingBehind) {
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_BUSY"));
  stream->createPixelBufferWithTestAnimation(5);  // fonts found once stay found
  const long live = cf::liveObjectCount();
  stream->createPixelBufferWithTestAnimation(5);
  EXPECT_EQ(cf::liveObjectCount(), live);
}

// Lines kept from earlier cards draw the very picture a stream that never
// drew a card draws, for every state and message, in any order; a changed
// message gets its own line.
TEST_F(StatusCard, KeptLinesDrawTheCardAFreshStreamDraws) {
  const std::shared_ptr<const std::string> messages[] = {
      nullptr, std::make_shared<const std::string>(""), std::make_shared<const std::string>("Velmo is not Running."),
      std::make_shared<const std::string>("DEVICE_BUSY")};
  for (int round = 0; round < 2; ++round) {
    for (const auto& message : messages) {
      for (int state : {5, 1, 2, 3, 4, 0}) {
        link->messageToShow.store(message);
        const auto kept = cardPixels(state);
        auto fresh = Stream::init();
        fresh->setInterface(link);
        EXPECT_EQ(kept, pixelsOf(fresh->createPixelBufferWithTestAnimation(state).get()))
            << "state " << state << ", message " << (message ? *message : "(none)") << ", round " << round;
        EXPECT_EQ(fresh->cardLineLayouts(), state >= 1 && state <= 5 ? (message ? 2u : 1u) : 0u);
      }
    }
  }
  // Five state texts and three message texts, each laid out once.
  EXPECT_EQ(stream->cardLineLayouts(), 8u);
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_NOT_FOUND"));
  cardPixels(1);
  EXPECT_EQ(stream->cardLineLayouts(), 9u);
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
    EXPECT_EQ(fresh->cardLineLayouts(), 25u);
  }
  EXPECT_EQ(cf::liveObjectCount(), live);
}

}  // namespace
