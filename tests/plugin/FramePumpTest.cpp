// The 30 Hz pump: sample timing at timescale 3000, sequence numbers, clock
// events, back-pressure, the callback, live frames and the choice of card.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "platform/coremediaio/CMIOHardwareStream.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/plugin/LogLines.h"
#include "tests/plugin/PumpFixture.h"
#include "tests/support/Eventually.h"

namespace {

using velmo::test::eventually;

// Drives the stream's tick and checks what each one leaves behind: the sample on the queue, its
// times and number, the clock event, the callback and the log lines. Nearly every test calls
// fillFrame by hand, so no timer interferes, and takes the sample off the queue to look at it. The
// link's flags and its payload queue decide whether a tick yields a live picture, a card or
// nothing. The sequence number, the first delivery time and the queue live on in the stream from
// tick to tick, so the order of calls within a test matters.
class FramePump : public velmo::test::PumpFixture {
 protected:
  // Turns host nanoseconds into units of 1/3000 s, in double and then cut to an integer; the tests
  // compare for equality, so the rounding has to match the stream's. For example 1,500,000,000 ns
  // gives 4500, and a frame of 100 units lasts 1/30 s.
  CMTimeValue baseOf(std::uint64_t hostTime) {
    return static_cast<CMTimeValue>(3000 * (static_cast<double>(hostTime) / 1000000000.0));
  }
};

TEST_F(FramePump, FirstFrameSitsAtTheBaseWithSequenceNumberOne) {
  stream->fillFrame();
  auto sample = take();
  ASSERT_TRUE(sample);
  // Read only after the tick, because the first tick sets it; 0 means that no frame has been
  // delivered since the last start or stop.
  const std::uint64_t t0 = stream->firstFrameDeliveryTime();
  ASSERT_NE(t0, 0u);
  const CMTime pts = CMSampleBufferGetPresentationTimeStamp(sample.get());
  EXPECT_EQ(pts.timescale, 3000);
  EXPECT_EQ(pts.value, baseOf(t0));
  EXPECT_EQ(CMSampleBufferGetDecodeTimeStamp(sample.get()).value, pts.value);
  const CMTime duration = CMSampleBufferGetDuration(sample.get());
  EXPECT_EQ(duration.value, 100);
  EXPECT_EQ(duration.timescale, 3000);
  EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(sample.get()), 1u);
  EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(sample.get()), kCMIOSampleBufferNoDiscontinuities);

  // The tick also posts one event to the stream's clock, with the sample's own time, and the first
  // event asks for a resynchronization.
  cmio::StreamClockState clockState;
  ASSERT_TRUE(cmio::streamClockState(stream->clock(), &clockState));
  EXPECT_EQ(clockState.eventCount, 1u);
  EXPECT_EQ(clockState.lastEventTime.value, pts.value);
  EXPECT_TRUE(clockState.lastResynchronize);
  EXPECT_GE(clockState.lastHostTime, t0);
}

// A sample's time is the base plus 100 for each frame numbered before it. A stop clears the base
// but not the sequence number, so frame 3 lies 200 units after the new base, not at it.
TEST_F(FramePump, OffsetsGrowByOneFrameAndContinueOnANewBaseAfterAStop) {
  stream->startServingFrames();
  stream->stopServingFrames();  // the timer stays out of this test
  stream->fillFrame();
  stream->fillFrame();
  const std::uint64_t firstBase = stream->firstFrameDeliveryTime();
  auto one = take();
  auto two = take();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(two.get()).value, baseOf(firstBase) + 100);
  EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(two.get()), 2u);

  stream->startServingFrames();
  stream->stopServingFrames();
  EXPECT_EQ(stream->firstFrameDeliveryTime(), 0u);
  stream->fillFrame();
  auto three = take();
  ASSERT_TRUE(three);
  const std::uint64_t secondBase = stream->firstFrameDeliveryTime();
  EXPECT_GT(secondBase, firstBase);
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(three.get()).value, baseOf(secondBase) + 200);
  EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(three.get()), 3u);
}

// The counter holds the last number given out: it is 0 before any frame and the first sample gets
// 1. From the largest 64-bit value the next step therefore wraps to 0.
TEST_F(FramePump, SequenceNumbersWrapAfterTheLargest) {
  stream->setSequenceNumber(~0ull);
  stream->fillFrame();
  auto sample = take();
  ASSERT_TRUE(sample);
  EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(sample.get()), 0u);
}

// The queue holds 30 samples. The 31st tick has to give up before it touches the sequence number,
// the clock or the callback, or the host would see a gap for a frame it never got.
TEST_F(FramePump, AFullQueueStopsTheTickBeforeAnythingIsMade) {
  for (int i = 0; i < 30; ++i) stream->fillFrame();
  ASSERT_EQ(CMSimpleQueueGetCount(queue.get()), 30);
  ASSERT_EQ(callbacks.load(), 30);
  cmio::StreamClockState before;
  cmio::streamClockState(stream->clock(), &before);
  os::LogCapture log;
  stream->fillFrame();
  EXPECT_EQ(log.count("DrexVideo: Queue is full, bailing out"), 1u);
  EXPECT_EQ(velmo::test::linesContaining(log, "DrexVideoData: In FillFrame socket"), 0u);
  EXPECT_EQ(stream->sequenceNumber(), 30u);
  EXPECT_EQ(callbacks.load(), 30);
  cmio::StreamClockState after;
  cmio::streamClockState(stream->clock(), &after);
  EXPECT_EQ(after.eventCount, before.eventCount);
}

TEST_F(FramePump, TheCallbackGetsTheStreamIdAndTheQueuedSample) {
  stream->fillFrame();
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(lastStreamId.load(), 33u);
  auto sample = take();
  EXPECT_EQ(static_cast<void*>(sample.get()), lastToken.load());

  // Asking for the queue again with a null callback replaces the one the fixture set. The call
  // hands back a reference of its own, which adopt releases.
  auto again = cf::adopt(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr));
  stream->fillFrame();
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_TRUE(take());  // still queued without a callback
}

TEST_F(FramePump, ALiveFrameIsThePayloadByteForByte) {
  setFlags(true, false, true);
  // The test keeps its own reference to the payload, since its bytes are compared after the tick
  // has taken it off the link's queue. A full picture is 1280 * 720 * 2 = 1843200 bytes.
  auto sent = payload(3);
  link->mDataQueueObj.enqueue(sent);
  os::LogCapture log;
  stream->fillFrame();
  auto sample = take();
  ASSERT_TRUE(sample);
  auto picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample.get()));
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(picture), kCVPixelFormatType_422YpCbCr8);
  EXPECT_EQ(pixelsOf(picture), std::vector<std::uint8_t>(sent->bytes(), sent->bytes() + sent->length()));
  EXPECT_EQ(log.count("DrexVideoData: fillFrame data length 1843200"), 1u);
}

TEST_F(FramePump, PayloadsOfOtherLengthsNeitherOverrunNorOverread) {
  setFlags(true, false, true);
  struct Case {
    std::size_t length;
  };
  // A row is 1280 * 2 = 2560 bytes, so the cases end within the first row, 7 bytes into the fourth
  // (7687 bytes), and 4096 bytes past the end of the picture.
  for (const Case& c : {Case{1000}, Case{2560 * 3 + 7}, Case{1843200 + 4096}}) {
    auto sent = payload(9, c.length);
    link->mDataQueueObj.enqueue(sent);
    stream->fillFrame();
    auto sample = take();
    ASSERT_TRUE(sample) << c.length;
    const auto pixels = pixelsOf(sample.get());
    ASSERT_EQ(pixels.size(), 1843200u);
    const std::size_t copied = std::min<std::size_t>(c.length, 1843200);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + copied, sent->bytes())) << c.length;
    // Beyond the payload, '2vuy' black.
    for (std::size_t i = copied; i < pixels.size(); i += 997) {
      // Even bytes are chroma (0x80) and odd ones luma (0x10). The stride of 997 is odd, so the
      // probes alternate between the two; an even stride would check only one kind.
      EXPECT_EQ(pixels[i], (i % 2) ? 0x10 : 0x80) << c.length << " at " << i;
    }
  }
}

// With the data flag set, a tick that finds no payload draws no card in its place. It uses up no
// sequence number and posts no clock event, so the next frame follows on without a gap.
TEST_F(FramePump, DataFlagWithAnEmptyQueueMakesNoFrame) {
  setFlags(true, false, true);
  os::LogCapture log;
  stream->fillFrame();
  EXPECT_FALSE(take());
  EXPECT_EQ(stream->sequenceNumber(), 0u);
  EXPECT_EQ(log.count("DrexVideoData: fillFrame data length 0"), 1u);
  cmio::StreamClockState state;
  cmio::streamClockState(stream->clock(), &state);
  EXPECT_EQ(state.eventCount, 0u);
}

TEST_F(FramePump, TheLinkFlagsChooseTheCard) {
  struct Case {
    bool connected, error, data;
    int card;
    const char* line;
  };
  // No connection outranks both other flags, and an error outranks data. Connected with data and
  // no error is left out because it gives a live picture and not a card. The log texts are matched
  // exactly, double space included.
  const Case cases[] = {
      {false, false, false, 1, "DrexVideoData: In FillFrame socket not conneted"},
      {false, true, true, 1, "DrexVideoData: In FillFrame socket not conneted"},
      {true, false, false, 2, "DrexVideoData: In FillFrame socket  conneted"},
      {true, true, false, 5, "DrexVideoData: In FillFrame socket  conneted"},
      // An error report shows its card even after earlier payloads.
      {true, true, true, 5, "DrexVideoData: In FillFrame socket  conneted"},
  };
  for (const auto& c : cases) {
    setFlags(c.connected, c.error, c.data);
    os::LogCapture log;
    stream->fillFrame();
    auto sample = take();
    ASSERT_TRUE(sample);
    auto picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample.get()));
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(picture), kCVPixelFormatType_32ARGB);
    EXPECT_EQ(pixelsOf(picture), cardPixels(c.card)) << c.card;
    EXPECT_EQ(log.count(c.line), 1u) << c.line;
    EXPECT_EQ(CMFormatDescriptionGetMediaSubType(CMSampleBufferGetFormatDescription(sample.get())),
              kCVPixelFormatType_32ARGB);
  }
}

TEST_F(FramePump, TheTimerTicksEveryThirtiethOfASecondUntilStopped) {
  stream->startServingFrames();
  stream->startServingFrames();  // a second start changes nothing
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.step(std::chrono::nanoseconds(33333333))) << i;
    ASSERT_GE(callbacks.load(), i) << i;
  }
  stream->stopServingFrames();
  // The second that follows would hold 30 ticks of a running timer, so a total of exactly one
  // more, the tick made by hand, shows that the timer has stopped.
  const int made = callbacks.load();
  clock.advance(std::chrono::seconds(1));
  stream->fillFrame();  // one tick by hand, after any tick the timer had handed over
  stream->stopServingFrames();
  EXPECT_EQ(callbacks.load(), made + 1);
}

// A card's lines as they are written over a long run: lines exactly `line`,
// and the counts "<line> (N more held back)".
struct Tally {
  std::size_t written = 0;
  std::uint64_t heldBack = 0;
  std::size_t countLines = 0;
};
// Sorts the texts for one kind of line. A count such as "X (7 more held back)" is cut after "X (",
// and stoull reads the 7 and stops at the space. Texts of other kinds are passed over.
Tally tally(const std::vector<std::string>& texts, const std::string& line) {
  Tally t;
  const std::string countStart = line + " (";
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

// Decided change: a card that lasted wrote its four lines every tick, 6.7 kB
// of log a second for as long as no sender came. Now each kind writes a
// burst a minute and counts the rest, and a change of card shows at once.
TEST_F(FramePump, ALastingCardWritesABurstOfItsLinesAMinuteAndCountsTheRestChangedFromEveryTick) {
  const std::string queued = "DrexVideoData: In FillFrame socket dequeaount 0";
  const std::string queuedLabel = "DrexVideoData: In FillFrame socket dequeaount";
  const std::string notConnected = "DrexVideoData: In FillFrame socket not conneted";
  const std::string connected = "DrexVideoData: In FillFrame socket  conneted";
  const std::string message = "DrexVideoData: In createPixelBufferWithTestAnimation message to show is not  nil";
  const std::string afterCheck = "DrexVideoData: In FillFrame after socket check";
  // Ticks by hand, three a second for ten minutes: every tick draws a whole
  // card, too slow at the timer's 30 a second under the sanitizers, and what
  // gets through a window does not depend on the rate.
  constexpr int kTicksPerSecond = 3;
  // 1800 ticks. Each moves the clock by 333,333,333 ns, so together they end 600 ns short of ten
  // minutes and no eleventh window opens.
  constexpr int kTicks = 10 * 60 * kTicksPerSecond;
  const auto tick = [&] {
    stream->fillFrame();
    // Taking the sample each time keeps the queue from filling; after 30 untaken ones the ticks
    // would bail out and write none of the card's lines.
    ASSERT_TRUE(take());
    clock.advance(std::chrono::nanoseconds(NSEC_PER_SEC / kTicksPerSecond));
  };

  setFlags(false, false, false);
  os::LogCapture log;
  for (int i = 0; i < kTicks; ++i) {
    tick();
    // A failed ASSERT inside the lambda only leaves the lambda, so the loop has to look for it
    // itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
  auto texts = log.texts();
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size() + 1;
  std::cout << "log of a card over ten minutes of ticks, " << kTicksPerSecond << " a second: " << texts.size()
            << " lines, " << static_cast<double>(bytes) / 600.0 << " bytes a second\n";
  constexpr std::size_t kWindows = 10;
  constexpr std::size_t kBurst = Stream::CardLogs::kBurst;
  // Each kind as written and as its count line names it. They differ only for the queue line,
  // whose count leaves out the trailing number.
  const std::pair<std::string, std::string> kinds[] = {{queued, queuedLabel},
                                                       {notConnected, notConnected},
                                                       {message, message},
                                                       {afterCheck, afterCheck}};
  for (const auto& [line, label] : kinds) {
    Tally t = tally(texts, label);
    // The queue line ends in " 0" and so never equals its label; tally finds only its counts, and
    // the written lines are counted here.
    if (line != label) t.written = static_cast<std::size_t>(std::count(texts.begin(), texts.end(), line));
    EXPECT_EQ(t.written, kWindows * kBurst) << line;
    EXPECT_EQ(t.countLines, kWindows - 1) << "one count before each window's burst but the first: " << line;
  }
  EXPECT_EQ(texts.size(), 4 * (kWindows * kBurst + kWindows - 1)) << "no other line";
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4),
            (std::vector<std::string>{queued, notConnected, message, afterCheck}))
      << "the first tick's lines come at once";

  // Another card: the counts of the last one, then its lines, at once.
  log.clear();
  setFlags(true, false, false);
  tick();
  const auto change = log.texts();
  // Four counts close the last window of the old card, one for each kind, and the four lines of
  // the new card follow.
  ASSERT_EQ(change.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(change.begin() + 4, change.end()),
            (std::vector<std::string>{queued, connected, message, afterCheck}));
  // Every tick of the first card was written or counted.
  texts.insert(texts.end(), change.begin(), change.begin() + 4);
  // Only the four counts were added from the change, since its other lines belong to tick 1801.
  // Written lines and the sum of the counts must come to 1800 for each kind.
  for (const auto& [line, label] : kinds) {
    const Tally t = tally(texts, label);
    const auto written = static_cast<std::size_t>(std::count(texts.begin(), texts.end(), line));
    EXPECT_EQ(written + t.heldBack, static_cast<std::uint64_t>(kTicks)) << line;
  }

  // And back, within the same minute: at once again.
  log.clear();
  setFlags(false, false, false);
  tick();
  // Exactly four lines: the card in between was drawn once and held nothing back, so no count
  // comes before them.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{queued, notConnected, message, afterCheck}));
}

TEST_F(FramePump, StopsAndTheStreamsEndReleaseQueuedSamples) {
  stream->fillFrame();  // the clock and the card's font exist from here on
  take();
  // The baseline is taken after one frame has been made and dropped, so that objects which last as
  // long as the stream don't look like leaked samples.
  const long live = cf::liveObjectCount();
  for (int i = 0; i < 5; ++i) stream->fillFrame();
  EXPECT_GT(cf::liveObjectCount(), live);
  stream->setInterface(link);
  stream->stopNetworkService();
  EXPECT_EQ(CMSimpleQueueGetCount(queue.get()), 0);
  EXPECT_EQ(cf::liveObjectCount(), live);

  for (int i = 0; i < 5; ++i) stream->fillFrame();
  // The queue is still read after the stream is gone, so this relies on it outliving the stream.
  stream.reset();
  EXPECT_EQ(CMSimpleQueueGetCount(queue.get()), 0);
}

TEST_F(FramePump, HostThreadsMayStartStopAndCopyTheQueueAtOnce) {
  auto fresh = Stream::init();
  fresh->setInterface(link);
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so the vector needs
  // no lock.
  std::vector<CMSimpleQueueRef> seen(8, nullptr);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = fresh->copyBufferQueueWithAlteredProc(nullptr, nullptr);
      for (int i = 0; i < 20; ++i) {
        if (t % 2) {
          fresh->startServingFrames();
        } else {
          fresh->stopServingFrames();
        }
        fresh->fillFrame();
        EXPECT_TRUE(fresh->clock());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  fresh->stopServingFrames();
  // All eight calls must have returned the same queue, each with a reference to release. The first
  // pass drains it, and a dequeued sample belongs to whoever took it, hence the CFRelease.
  for (auto* q : seen) {
    EXPECT_EQ(q, seen[0]);
    while (const void* element = CMSimpleQueueDequeue(q)) CFRelease(element);
    CFRelease(q);
  }
}

}  // namespace
