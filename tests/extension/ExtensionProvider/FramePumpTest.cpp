// The frame pump: which picture each tick sends, the start/stop counter, the
// timer and the stop path.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "common/TickPhase.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/os/test/Capture.h"
#include "tests/extension/ExtensionProvider/PumpFixture.h"
#include "tests/support/Eventually.h"

namespace {

using velmo::test::PumpFixture;
constexpr std::uint32_t k2vuy = 0x32767579;
constexpr std::uint32_t kBGRA = 0x42475241;

struct Decision {
  bool connected, error, data;
  int card;  // 0: a received frame
  const char* logged;
};

class FrameTick : public PumpFixture, public ::testing::WithParamInterface<Decision> {};

TEST_P(FrameTick, FollowsTheFlagsInOrder) {
  const Decision d = GetParam();
  setFlags(d.connected, d.error, d.data);
  const auto frame = payload(3);
  link->dataqueue.enequeue(frame);
  const auto expectedCard = d.card ? cardPixels(d.card) : std::vector<std::uint8_t>{};
  os::LogCapture log;
  device->frameTick();
  const auto samples = subscriber->samples();
  ASSERT_EQ(samples.size(), 1u);
  const auto& s = samples[0];
  if (d.card) {
    EXPECT_EQ(log.texts().at(0), d.logged);
    EXPECT_EQ(s.sample.mediaSubtype, kBGRA);
    EXPECT_EQ(s.pixels, expectedCard);
    EXPECT_FALSE(link->dataqueue.isEmpty());  // a card leaves received frames alone
  } else {
    EXPECT_EQ(s.sample.mediaSubtype, k2vuy);
    EXPECT_EQ(s.pixels, bytesOf(frame));
  }
  const std::string sizeLine =
      "DrexVieoDataNew:osStatus =====  in buffer success " + std::to_string(d.card ? 1280 * 720 * 4 : 1280 * 720 * 2);
  EXPECT_EQ(log.texts().back(), sizeLine);
  EXPECT_EQ(s.sample.width, 1280);
  EXPECT_EQ(s.sample.height, 720);
  // Host time: the presentation time stamp in seconds, times 10^9, truncated.
  const double seconds = static_cast<double>(s.sample.presentationTimeStamp.value) /
                         static_cast<double>(s.sample.presentationTimeStamp.timescale);
  EXPECT_EQ(s.sample.hostTimeInNanoseconds, static_cast<std::uint64_t>(seconds * 1e9));
  EXPECT_EQ(s.sample.duration.flags & 1u, 0u);  // invalid duration
}

INSTANTIATE_TEST_SUITE_P(
    AllFlagCombinations, FrameTick,
    ::testing::Values(Decision{false, false, false, 1, "DrexVieoDataNew:osStatus =====isConnected == false"},
                      Decision{false, false, true, 1, "DrexVieoDataNew:osStatus =====isConnected == false"},
                      Decision{false, true, false, 1, "DrexVieoDataNew:osStatus =====isConnected == false"},
                      Decision{false, true, true, 1, "DrexVieoDataNew:osStatus =====isConnected == false"},
                      Decision{true, true, false, 5, "DrexVieoDataNew:osStatus =====isErrorOccured == true "},
                      Decision{true, true, true, 5, "DrexVieoDataNew:osStatus =====isErrorOccured == true "},
                      Decision{true, false, false, 2, "DrexVieoDataNew:osStatus =====  dataReceived == false"},
                      Decision{true, false, true, 0, ""}),
    [](const auto& info) {
      const Decision& d = info.param;
      return std::string(d.connected ? "Connected" : "NotConnected") + (d.error ? "Error" : "NoError") +
             (d.data ? "Data" : "NoData");
    });

using FramePump = PumpFixture;

// A card that stays the same is not drawn again: the tick sends the picture
// it drew before. Every sample must still show exactly what a fresh drawing
// of its card shows, through changes of card and frames between them.
TEST_F(FramePump, AnUnchangedCardIsSentAgainAndEverySampleEqualsAFreshlyDrawnCard) {
  struct Step {
    bool connected, error, data;
    int card;  // 0: a received frame
  };
  const std::vector<Step> steps = {{false, false, false, 1}, {false, false, false, 1}, {true, false, false, 2},
                                   {true, false, false, 2},  {true, true, false, 5},   {false, false, false, 1},
                                   {true, false, true, 0},   {false, false, false, 1}, {false, false, false, 1}};
  const auto frame = payload(9);
  for (const Step& step : steps) {
    setFlags(step.connected, step.error, step.data);
    if (step.card == 0) link->dataqueue.enequeue(frame);
    device->frameTick();
  }
  const auto samples = subscriber->samples();
  ASSERT_EQ(samples.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i));
    if (steps[i].card == 0) {
      EXPECT_EQ(samples[i].sample.mediaSubtype, k2vuy);
      EXPECT_EQ(samples[i].pixels, bytesOf(frame));
      continue;
    }
    EXPECT_EQ(samples[i].sample.mediaSubtype, kBGRA);
    EXPECT_EQ(samples[i].pixels, cardPixels(steps[i].card));
    const bool sameCardAsBefore = i > 0 && steps[i - 1].card == steps[i].card;
    EXPECT_EQ(samples[i].surface == samples[i - (i > 0)].surface, sameCardAsBefore || i == 0);
  }
}

TEST_F(FramePump, ALiveTickWithAnEmptyQueueSendsAndLogsNothing) {
  setFlags(true, false, true);
  os::LogCapture log;
  device->frameTick();
  EXPECT_EQ(subscriber->count(), 0u);
  EXPECT_TRUE(log.texts().empty());
  // The description was rebuilt as '2vuy' all the same.
  device->createPixelBufferforErrorCode(1);
  device->frameTick();
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(device->_videoDescription.get()), k2vuy);
}

// Decided change: payloads used to come newest first, and once nine waited
// the tick got nothing. Now a burst is shown whole, oldest first, and more
// than a burst waiting starts from the newest four.
TEST_F(FramePump, OldestPayloadFirstOneAtATickAndTheNewestFourOfNineChangedFromNewestFirst) {
  setFlags(true, false, true);
  const auto a = payload(1), b = payload(2), c = payload(3);
  for (const auto& p : {a, b, c}) link->dataqueue.enequeue(p);
  for (int i = 0; i < 4; ++i) device->frameTick();
  auto samples = subscriber->samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].pixels, bytesOf(a));
  EXPECT_EQ(samples[1].pixels, bytesOf(b));
  EXPECT_EQ(samples[2].pixels, bytesOf(c));

  subscriber->clear();
  std::vector<NSDataRef> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(payload(static_cast<std::uint8_t>(i)));
  for (const auto& p : nine) link->dataqueue.enequeue(p);
  for (int i = 0; i < 5; ++i) device->frameTick();
  samples = subscriber->samples();
  ASSERT_EQ(samples.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(samples[i].pixels, bytesOf(nine[5 + i])) << i;
  EXPECT_TRUE(link->dataqueue.isEmpty());
}

TEST_F(FramePump, PayloadsOfOtherLengthsNeverOverrunTheBuffer) {
  setFlags(true, false, true);
  const auto longer = payload(9, 1843200 + 4096);
  const auto shorter = payload(5, 2560 * 10 + 100);
  link->dataqueue.enequeue(longer);
  device->frameTick();
  link->dataqueue.enequeue(shorter);
  device->frameTick();
  const auto samples = subscriber->samples();
  ASSERT_EQ(samples.size(), 2u);
  // Longer: cut at the picture's end.
  EXPECT_TRUE(std::equal(samples[0].pixels.begin(), samples[0].pixels.end(), longer->bytes()));
  // Shorter: copied, the rest black.
  const auto& picture = samples[1].pixels;
  ASSERT_EQ(picture.size(), 1843200u);
  EXPECT_TRUE(std::equal(shorter->bytes(), shorter->bytes() + shorter->length(), picture.begin()));
  for (std::size_t i = shorter->length(); i < picture.size(); i += 997) {
    EXPECT_EQ(picture[i], (i % 2) ? 0x10 : 0x80) << i;
  }
}

TEST_F(FramePump, StartsWithoutAPoolAreIgnored) {
  device->_bufferPool.reset();
  device->fillFrame();
  EXPECT_EQ(device->_streamingCounter, 0u);
  EXPECT_FALSE(device->_timer);
}

TEST_F(FramePump, TicksSixtyTimesASecondOnTheTimerQueue) {
  dispatch::TestClock clock;
  setFlags(false, false, false);
  device->fillFrame();
  ASSERT_TRUE(device->_timer);
  // The first tick comes at once, then one every 1/60 s.
  clock.advance(std::chrono::nanoseconds(0));
  ASSERT_TRUE(velmo::test::eventually([&] { return subscriber->count() == 1u; }));
  for (int i = 0; i < 60; ++i) {
    clock.advance(std::chrono::nanoseconds(NSEC_PER_SEC / 60));
    ASSERT_TRUE(velmo::test::eventually([&] { return subscriber->count() == i + 2u; }));
  }
  device->stopStreaming();
  clock.advance(std::chrono::seconds(1));
  dispatch_sync(device->_timerQueue, [] {});
  EXPECT_EQ(subscriber->count(), 61u);
}

// The pump under the test clock with a sender of the test's own: frames
// reach the link's queue at `firstFrame` + n/60 s (none when `firstFrame` is
// 0: the link is down and each tick sends a card; else one frame waits at
// the start), time moves in steps of at
// most kStep, and each tick is seen at the end of the step it fell in.
class SteppedPump : public PumpFixture {
 protected:
  static constexpr std::uint64_t kT = NSEC_PER_SEC / 60;
  static constexpr std::uint64_t kStep = 100'000;

  struct Seen {
    std::vector<std::uint64_t> ticks;     // clock times, 0 = the pump's start
    std::vector<std::uint64_t> arrivals;  // the same for frames
  };

  // Frame n (from 1) carries the seed n and comes `late(n)` after its time.
  Seen run(std::uint64_t firstFrame, std::uint64_t until,
           const std::function<std::uint64_t(std::uint64_t)>& late = {}) {
    setFlags(firstFrame != 0, false, firstFrame != 0);
    start = clock.now();
    Seen seen;
    if (firstFrame) {  // one frame already waits, so every tick sends a sample
      link->dataqueue.enequeue(payload(0, 1000));
      seen.arrivals.push_back(0);
    }
    device->fillFrame();
    std::uint64_t at = 0, frame = 1;
    const auto arrival = [&] { return firstFrame + (frame - 1) * kT + (late ? late(frame) : 0); };
    std::size_t samples = 0;
    while (at < until) {
      std::uint64_t to = std::min(at + kStep, until);
      if (firstFrame && arrival() <= to) to = arrival();
      clock.advance(std::chrono::nanoseconds(to - at));
      at = to;
      if (firstFrame && at == arrival()) {
        link->dataqueue.enequeue(payload(static_cast<std::uint8_t>(frame), 1000));
        seen.arrivals.push_back(at);
        ++frame;
      }
      dispatch_sync(device->_timerQueue, [] {});
      for (std::size_t now = subscriber->count(); samples < now; ++samples) seen.ticks.push_back(at);
    }
    return seen;
  }
  void TearDown() override {
    device->stopStreaming();
    PumpFixture::TearDown();
  }

  dispatch::TestClock clock;
  std::uint64_t start = 0;
};

TEST_F(SteppedPump, ASteadySenderPullsTheTicksToJustAfterItsFrames) {
  const Seen seen = run(7'300'000, NSEC_PER_SEC);
  ASSERT_GE(seen.ticks.size(), 59u);
  for (std::size_t i = 1; i < seen.ticks.size(); ++i) {
    ASSERT_GE(seen.ticks[i] - seen.ticks[i - 1], kT - TickPhase::kMaxStep - kStep) << "tick " << i;
  }
  // From the second third of the second on, every tick comes the margin after
  // the frame it shows (seen up to one step late).
  std::size_t checked = 0;
  for (std::uint64_t tick : seen.ticks) {
    if (tick < NSEC_PER_SEC / 3) continue;
    const auto frame = std::upper_bound(seen.arrivals.begin(), seen.arrivals.end(), tick) - 1;
    EXPECT_GE(tick - *frame, TickPhase::kMargin - TickPhase::kDeadBand);
    EXPECT_LE(tick - *frame, TickPhase::kMargin + TickPhase::kDeadBand + kStep);
    ++checked;
  }
  EXPECT_GE(checked, 39u);
}

TEST_F(SteppedPump, ATickWhoseFrameComesLateWaitsForItSoNoOlderFrameShowsAfterANewerOne) {
  // Every seventh frame comes 3 ms late, past the margin: a tick on time
  // would find nothing, the next one two, and would show the newer, leaving
  // the older for some tick long after.
  run(7'300'000, NSEC_PER_SEC, [](std::uint64_t frame) { return frame % 7 == 3 ? 3'000'000u : 0u; });
  const auto samples = subscriber->samples();
  ASSERT_GE(samples.size(), 58u);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].pixels[0], samples[i - 1].pixels[0] + 1) << "sample " << i << ": each frame once, in order";
  }
}

TEST_F(SteppedPump, WithoutFramesOrWithAlignmentOffTheTicksKeepTheirGrid) {
  for (bool alignmentOff : {false, true}) {
    SCOPED_TRACE(alignmentOff ? "frames, alignment off" : "no frames");
    device->alignTickPhase = !alignmentOff;
    subscriber->clear();
    const Seen seen = run(alignmentOff ? 7'300'000 : 0, 120 * kT - 1);
    // Ticks at start + n/60 s, the 121st only when its time comes.
    ASSERT_EQ(seen.ticks.size(), 120u);
    for (std::uint64_t i = 0; i < seen.ticks.size(); ++i) {
      EXPECT_GE(seen.ticks[i], i * kT);
      EXPECT_LE(seen.ticks[i], i * kT + kStep);
    }
    clock.advance(std::chrono::nanoseconds(start + 120 * kT - clock.now() - 1));
    dispatch_sync(device->_timerQueue, [] {});
    EXPECT_EQ(subscriber->count(), 120u);
    clock.advance(std::chrono::nanoseconds(1));
    dispatch_sync(device->_timerQueue, [] {});
    EXPECT_EQ(subscriber->count(), 121u);
    device->stopStreaming();
  }
}

TEST_F(FramePump, NestedStartsKeepTheTimerUntilTheLastStopButEveryStopTearsTheLinkDown) {
  dispatch::TestClock clock;
  device->fillFrame();
  device->fillFrame();
  EXPECT_EQ(device->_streamingCounter, 2u);
  auto timer = device->_timer;
  setFlags(true, false, true);
  link->dataqueue.enequeue(payload(1));
  device->stopStreaming();
  EXPECT_EQ(device->_streamingCounter, 1u);
  EXPECT_EQ(device->_timer, timer);
  EXPECT_EQ(dispatch_source_testcancel(timer), 0);
  EXPECT_FALSE(link->isConnected);
  EXPECT_FALSE(link->dataReceived);
  EXPECT_TRUE(link->dataqueue.isEmpty());
  subscriber->clear();
  const auto card = cardPixels(1);
  clock.advance(std::chrono::nanoseconds(NSEC_PER_SEC / 60));
  ASSERT_TRUE(velmo::test::eventually([&] { return subscriber->count() > 0; }));
  EXPECT_EQ(subscriber->samples()[0].pixels, card);  // "CONNECTING I..." next

  device->stopStreaming();
  EXPECT_EQ(device->_streamingCounter, 0u);
  EXPECT_FALSE(device->_timer);
  EXPECT_EQ(dispatch_source_testcancel(timer), 1);

  device->stopStreaming();  // already stopped: the counter stays 0, the link is torn down again
  EXPECT_EQ(device->_streamingCounter, 0u);
}

// A card's two lines a tick, as they are written over a long run: lines
// exactly `line`, and the counts "<label> (N more held back)".
struct Tally {
  std::size_t written = 0;
  std::uint64_t heldBack = 0;
  std::size_t countLines = 0;
};
Tally tally(const std::vector<std::string>& texts, const std::string& line, const std::string& label) {
  Tally t;
  const std::string countStart = label + " (";
  for (const auto& text : texts) {
    if (text == line) {
      ++t.written;
    } else if (text.starts_with(countStart) && text.ends_with(" more held back)")) {
      ++t.countLines;
      t.heldBack += std::stoull(text.substr(countStart.size()));
    }
  }
  return t;
}

// Decided change: a card that lasted wrote its two lines every tick, 6.5 kB
// of log a second for as long as no sender came. Now each kind writes a
// burst a minute and counts the rest, and a change of card shows at once.
TEST_F(FramePump, ALastingCardWritesABurstOfItsLinesAMinuteAndCountsTheRestChangedFromEveryTick) {
  using Logs = ExtensionDeviceSource::CardLogs;
  dispatch::TestClock clock;
  device->_streamSource->stream->removeSubscriber(subscriber.get());  // nobody needs the pictures here
  const std::string notConnected = "DrexVieoDataNew:osStatus =====isConnected == false";
  const std::string noData = "DrexVieoDataNew:osStatus =====  dataReceived == false";
  const std::string cardSent = "DrexVieoDataNew:osStatus =====  in buffer success " + std::to_string(1280 * 720 * 4);
  const std::string cardSentLabel = "DrexVieoDataNew:osStatus =====  in buffer success";
  constexpr std::uint64_t kTick = NSEC_PER_SEC / 60;
  constexpr int kTicks = 10 * 60 * 60;  // ten minutes
  const auto tick = [&] {
    device->frameTick();
    clock.advance(std::chrono::nanoseconds(kTick));
  };

  setFlags(false, false, false);
  os::LogCapture log;
  for (int i = 0; i < kTicks; ++i) tick();
  auto texts = log.texts();
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size() + 1;
  std::cout << "log of a card over ten minutes of ticks: " << texts.size() << " lines, "
            << static_cast<double>(bytes) / 600.0 << " bytes a second\n";
  constexpr std::size_t kWindows = 10;
  for (const auto& [line, label] : {std::pair{notConnected, notConnected}, std::pair{cardSent, cardSentLabel}}) {
    const Tally t = tally(texts, line, label);
    EXPECT_EQ(t.written, kWindows * Logs::kBurst) << line;
    EXPECT_EQ(t.countLines, kWindows - 1) << "one count before each window's burst but the first: " << line;
  }
  EXPECT_EQ(texts.size(), 2 * (kWindows * Logs::kBurst + kWindows - 1)) << "no other line";
  EXPECT_TRUE(texts.at(0) == notConnected && texts.at(1) == cardSent) << "the first tick's lines come at once";

  // Another card: the counts of the last one, then its lines, at once.
  log.clear();
  setFlags(true, false, false);
  tick();
  const auto change = log.texts();
  ASSERT_EQ(change.size(), 4u);
  EXPECT_EQ(tally(change, notConnected, notConnected).countLines, 1u);
  EXPECT_EQ(tally(change, cardSent, cardSentLabel).countLines, 1u);
  EXPECT_EQ(change.at(2), noData);
  EXPECT_EQ(change.at(3), cardSent);
  // Every tick of the first card was written or counted.
  texts.insert(texts.end(), change.begin(), change.begin() + 2);
  for (const auto& [line, label] : {std::pair{notConnected, notConnected}, std::pair{cardSent, cardSentLabel}}) {
    const Tally t = tally(texts, line, label);
    EXPECT_EQ(t.written + t.heldBack, static_cast<std::uint64_t>(kTicks)) << line;
  }

  // And back, within the same minute: at once again.
  log.clear();
  setFlags(false, false, false);
  tick();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{notConnected, cardSent}));
}

// Decided change: with nine waiting the stop used to log nothing.
TEST_F(FramePump, TheStopLogsTheNewestWaitingPayloadAlsoWhenNineWaitChangedFromSilent) {
  for (std::size_t size : {1000u, 2000u, 3000u}) link->dataqueue.enequeue(payload(1, size));
  {
    os::LogCapture log;
    device->stopStreaming();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"DrexVieoDataNew: data queue is not empty 3000"});
    EXPECT_TRUE(link->dataqueue.isEmpty());
  }
  for (int i = 0; i < 8; ++i) link->dataqueue.enequeue(payload(1, 100));
  link->dataqueue.enequeue(payload(1, 900));
  os::LogCapture log;
  device->stopStreaming();
  EXPECT_EQ(log.texts(), std::vector<std::string>{"DrexVieoDataNew: data queue is not empty 900"});
  EXPECT_TRUE(link->dataqueue.isEmpty());
}

}  // namespace
