// Status cards: black 1280 x 720 '32ARGB', the state's text in white at its x
// with the baseline 330 up from the bottom, whole on the card, and below it
// the link's message where it tells of the state shown.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/plugin/CardPictures.h"
#include "tests/plugin/PumpFixture.h"

namespace {

using velmo::test::Box;
using velmo::test::drawnCard;
using velmo::test::inkBox;
using velmo::test::kMessageRowsFrom;
using velmo::test::kStateSize;
using velmo::test::litBox;

struct StateText {
  int state;
  const char* text;
  CGFloat x;
};
const StateText kStates[] = {{1, "CONNECTING I...", 180},
                             {2, "CONNECTING II...", 150},
                             {3, "CONNECTING III...", 120},
                             {4, "CONNECTING IV...", 100},
                             {5, "NO SIGNAL...", 280}};

double widthAt(const std::string& text, CGFloat size) {
  return CTLineGetTypographicBounds(CardLines::layOut(text, size).get(), nullptr, nullptr, nullptr);
}

// The heights of the runs of inked columns within `box`, left to right (each
// from its highest ink to its lowest): a letter's run is about as tall as the
// line, a full stop's is a small square.
std::vector<int> columnRunHeights(const std::vector<std::uint8_t>& argb, const Box& box) {
  std::vector<int> heights;
  int runTop = INT_MAX, runBottom = -1;
  for (int x = box.left; x <= box.right + 1; ++x) {
    bool inked = false;
    for (int y = box.top; x <= box.right && y <= box.bottom; ++y) {
      if (argb[(static_cast<std::size_t>(y) * 1280 + x) * 4 + 1] > 128) {
        inked = true;
        runTop = std::min(runTop, y);
        runBottom = std::max(runBottom, y);
      }
    }
    if (!inked && runBottom >= 0) {
      heights.push_back(runBottom - runTop + 1);
      runTop = INT_MAX;
      runBottom = -1;
    }
  }
  return heights;
}

// Adds nothing to the fixture: the stream, the link and the pixel helpers come from PumpFixture,
// and the tests merely get a name of their own.
class StatusCard : public velmo::test::PumpFixture {};

// Each state's text stands at its x on the baseline, and the whole of it is
// on the card: its ink ends clear of the right edge, and its last three marks
// are the three full stops after a letter.
TEST_F(StatusCard, EachStateDrawsItsWholeTextAtItsPlace) {
  link->messageToShow.store(std::make_shared<const std::string>("Velmo is not Running."));
  for (const StateText& c : kStates) {
    SCOPED_TRACE(c.text);
    auto card = stream->createPixelBufferWithTestAnimation(c.state);
    ASSERT_TRUE(card);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(card.get()), kCVPixelFormatType_32ARGB);
    EXPECT_EQ(CVPixelBufferGetWidth(card.get()), 1280u);
    EXPECT_EQ(CVPixelBufferGetHeight(card.get()), 720u);
    const auto pixels = pixelsOf(card.get());
    EXPECT_EQ(pixels[0], 0xFF);  // opaque
    EXPECT_EQ(pixels[1], 0);     // black
    // Capitals stand on the baseline, row 720 - 330 = 390.
    const Box text = litBox(pixels, 0, kMessageRowsFrom);
    ASSERT_FALSE(text.empty());
    EXPECT_GE(text.left, c.x);
    EXPECT_LE(text.left, c.x + 20);
    EXPECT_NEAR(text.bottom, 389, 3);
    const CGFloat size = CardLines::fittingSize(c.text, kStateSize, c.x);
    EXPECT_NEAR(text.bottom - text.top, 0.72 * size, 4);  // cap height, with the overshoot of O, C, G

    const Box ink = inkBox(pixels, 0, kMessageRowsFrom);
    EXPECT_GT(ink.top, 0);
    EXPECT_LT(ink.right, 1280 - static_cast<int>(CardLines::kRightMargin));
    const std::vector<int> runs = columnRunHeights(pixels, text);
    ASSERT_GE(runs.size(), 4u);
    for (std::size_t i = runs.size() - 3; i < runs.size(); ++i) {
      EXPECT_LT(runs[i], (text.bottom - text.top) / 5) << "mark " << i << " of " << runs.size() << " is no full stop";
    }
    EXPECT_GT(runs[runs.size() - 4], (text.bottom - text.top) / 2) << "no letter before the full stops";
  }
}

// A line keeps its size where it fits, and is set smaller just enough where
// it would not: to the largest whole point size that ends it the margin
// inside the right edge. As the card gives them, "NO SIGNAL..." fits at 144
// points and the "CONNECTING" lines do not.
TEST_F(StatusCard, ALineKeepsItsSizeWhereItFitsAndShrinksJustEnoughWhereNot) {
  struct Case {
    std::string text;
    CGFloat size, x;
    bool fitsAsGiven;
  };
  std::vector<Case> cases;
  for (const StateText& s : kStates) cases.push_back({s.text, kStateSize, s.x, s.state == 5});
  cases.push_back({"Velmo is not Running.", 48, 180, true});
  cases.push_back({"SENDER_NOT_AVAILABLE", 48, 280, true});
  cases.push_back({"Velmo is not Running. Velmo is not Running. Velmo is not Running.", 48, 180, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const double room = 1280 - CardLines::kRightMargin - c.x;
    EXPECT_EQ(widthAt(c.text, c.size) <= room, c.fitsAsGiven);
    const CGFloat fitted = CardLines::fittingSize(c.text, c.size, c.x);
    EXPECT_LE(widthAt(c.text, fitted), room);
    if (c.fitsAsGiven) {
      EXPECT_EQ(fitted, c.size);
    } else {
      EXPECT_LT(fitted, c.size);
      EXPECT_EQ(fitted, std::floor(fitted));
      EXPECT_GT(widthAt(c.text, fitted + 1), room) << "smaller than it needs to be";
    }
  }
}

TEST_F(StatusCard, AStateOutsideTheTableIsPlainBlack) {
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_BUSY"));
  for (int state : {0, 6, -1}) {
    const auto pixels = pixelsOf(stream->createPixelBufferWithTestAnimation(state).get());
    EXPECT_TRUE(inkBox(pixels, 0, 720).empty()) << state;
  }
}

TEST_F(StatusCard, TheLinksMessageStandsBelowTheStateText) {
  os::LogCapture log;
  EXPECT_TRUE(inkBox(cardPixels(1), kMessageRowsFrom, 720).empty());  // no message yet
  EXPECT_EQ(log.count("DrexVideoData: In createPixelBufferWithTestAnimation message to show is not  nil"), 1u);

  link->messageToShow.store(std::make_shared<const std::string>("Velmo is not Running."));
  const Box message = litBox(cardPixels(1), kMessageRowsFrom, 720);
  ASSERT_FALSE(message.empty());
  EXPECT_GE(message.left, 180);
  EXPECT_NEAR(message.bottom, 720 - 200, 14);  // baseline 200, with the descender of "g"

  link->messageToShow.store(std::make_shared<const std::string>(""));
  const std::string shown = "Velmo is not Running";
  EXPECT_EQ(cardPixels(1), drawnCard("CONNECTING I...", 180, &shown));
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

// Cards made from kept lines are byte for byte the card drawn from scratch,
// for every state and message, the first time and again; a card made again
// lays out nothing new, and a changed message lays out its own line. The
// message shows only with the state it tells of: a link trouble under
// "CONNECTING I...", an error report's name under "NO SIGNAL...".
TEST_F(StatusCard, KeptLinesMakeTheVeryCardDrawnFromScratch) {
  enum class Kind { none, linkTrouble, errorReport };
  const struct {
    std::shared_ptr<const std::string> message;
    std::string shown;
    Kind kind;
  } messages[] = {{nullptr, "", Kind::none},
                  {std::make_shared<const std::string>(""), "Velmo is not Running", Kind::linkTrouble},
                  {std::make_shared<const std::string>("Velmo is not Running."), "Velmo is not Running.",
                   Kind::linkTrouble},
                  {std::make_shared<const std::string>("DEVICE_BUSY"), "DEVICE_BUSY", Kind::errorReport}};
  std::vector<StateText> states(std::begin(kStates), std::end(kStates));
  states.push_back({0, "", 0});
  for (const auto& m : messages) {
    link->messageToShow.store(m.message);
    for (const auto& s : states) {
      SCOPED_TRACE(testing::Message() << "state " << s.state << ", message " << (m.message ? m.shown : "(none)"));
      const bool shows = (s.state == 1 && m.kind == Kind::linkTrouble) || (s.state == 5 && m.kind == Kind::errorReport);
      const auto expected = drawnCard(s.text, s.x, shows ? &m.shown : nullptr);
      EXPECT_EQ(cardPixels(s.state), expected);
      const std::size_t layouts = stream->cardLineLayouts();
      EXPECT_EQ(cardPixels(s.state), expected) << "again";
      EXPECT_EQ(stream->cardLineLayouts(), layouts);
    }
  }
  const std::size_t layouts = stream->cardLineLayouts();
  link->messageToShow.store(std::make_shared<const std::string>("DEVICE_NOT_FOUND"));
  cardPixels(1);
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
      fresh->createPixelBufferWithTestAnimation(1);
    }
    for (int state = 2; state <= 5; ++state) fresh->createPixelBufferWithTestAnimation(state);
    EXPECT_EQ(fresh->cardLineLayouts(), 25u);
  }
  EXPECT_EQ(cf::liveObjectCount(), live);
}

}  // namespace
