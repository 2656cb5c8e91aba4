// Stream statistics over made-up arrivals.

#include "tools/velmo-camera/FrameStatistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::camera {
namespace {

// Test times are written in milliseconds and the observations hold nanoseconds, so helpers
// multiply by this.
constexpr std::uint64_t kMs = 1000000;

// Arrival times start at a base of 1000 ms. The base keeps the unsigned subtraction of the latency
// from wrapping below zero: a frame at 0 ms with 2 ms latency was sent at 998 ms.
FrameObservation frame(std::uint64_t ms, std::uint64_t seq, FrameKind kind = FrameKind::live,
                       std::optional<std::uint64_t> latencyMs = std::nullopt, std::uint64_t dropped = 0) {
  FrameObservation f;
  f.receivedNanos = 1000 * kMs + ms * kMs;
  f.sequenceNumber = seq;
  f.kind = kind;
  f.droppedByService = dropped;
  // Without a latency the send time is left unset, which is what makes a frame count as unstamped.
  if (latencyMs) f.sendNanos = f.receivedNanos - *latencyMs * kMs;
  return f;
}

TEST(FrameStatisticsTest, IntervalsRateAndDeviation) {
  FrameStatistics stats(16.0);
  // Nine intervals of 16 ms and one of 56 ms.
  std::uint64_t t = 0;
  // The loop leaves t at 160 while its last frame arrived at 144. The frame at t + 40 = 200
  // therefore comes 56 ms after it.
  for (std::uint64_t i = 0; i < 10; ++i, t += 16) stats.add(frame(t, i));
  stats.add(frame(t + 40, 10));
  const auto s = stats.summary();
  EXPECT_EQ(s.frames, 11u);
  EXPECT_DOUBLE_EQ(s.intervalMean, 200.0 / 10);
  EXPECT_DOUBLE_EQ(s.intervalMedian, 16.0);
  // With only ten intervals the 99th percentile is the largest one.
  EXPECT_DOUBLE_EQ(s.intervalP99, 56.0);
  EXPECT_DOUBLE_EQ(s.intervalMax, 56.0);
  // The deviation is the mean distance from the 16 ms given to the constructor, not from the
  // measured mean of 20: (9 x 0 + 40) / 10 = 4.
  EXPECT_DOUBLE_EQ(s.intervalDeviation, 4.0);  // 40 ms off once in ten
  // The rate counts intervals, not frames: 10 in 0.2 s make 50, where 11 frames would make 55.
  EXPECT_DOUBLE_EQ(s.framesPerSecond, 50.0);
  EXPECT_DOUBLE_EQ(s.seconds, 0.2);
}

TEST(FrameStatisticsTest, KindsLatencyOfStampedFramesDropsAndMissedSequenceNumbers) {
  FrameStatistics stats;
  // The service's drop count is a running total, so the 3 that the first frame already carries are
  // the baseline and not drops of this run.
  stats.add(frame(0, 5, FrameKind::card, std::nullopt, 3));
  stats.add(frame(16, 6, FrameKind::live, 4, 3));
  stats.add(frame(33, 7, FrameKind::live, std::nullopt, 3));  // live without a stamp
  stats.add(frame(50, 10, FrameKind::live, 8, 5));            // 8 and 9 missed
  stats.add(frame(66, 11, FrameKind::live, 6, 6));
  // This frame carries the helper's default of 0 drops, less than the 6 before it. The total
  // expected below is still 6 - 3 = 3, so a falling count must not take anything back.
  stats.add(frame(83, 12, FrameKind::other));
  const auto s = stats.summary();
  EXPECT_EQ(s.live, 4u);
  EXPECT_EQ(s.cards, 1u);
  EXPECT_EQ(s.other, 1u);
  EXPECT_EQ(s.stamped, 3u);
  EXPECT_EQ(s.missed, 2u);
  EXPECT_EQ(s.droppedByService, 3u);  // 3 before the first frame, 6 at the end
  ASSERT_TRUE(s.latencyMedian);
  // The stamped latencies are 4, 8 and 6 ms. Sorted they give 6 in the middle and 8 as both the
  // 99th percentile and the maximum.
  EXPECT_DOUBLE_EQ(*s.latencyMedian, 6.0);
  EXPECT_DOUBLE_EQ(*s.latencyP99, 8.0);
  EXPECT_DOUBLE_EQ(*s.latencyMax, 8.0);
}

TEST(FrameStatisticsTest, WindowStartsFromTheLastFrameOfThePreviousOne) {
  FrameStatistics stats;
  stats.add(frame(0, 0, FrameKind::live, 2));
  stats.add(frame(10, 1, FrameKind::card));
  // A new window drops the counts and latencies but keeps the last frame's arrival time and
  // sequence number. The next frame is measured against those: 30 - 10 = 20 ms, and from 1 to 3
  // one number is missing.
  stats.startWindow();
  EXPECT_EQ(stats.summary().frames, 0u);
  EXPECT_FALSE(stats.summary().latencyMedian);
  stats.add(frame(30, 3, FrameKind::live));
  const auto s = stats.summary();
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(s.live, 1u);
  EXPECT_DOUBLE_EQ(s.intervalMax, 20.0);  // from the frame before the window
  EXPECT_EQ(s.missed, 1u);
}

TEST(FrameStatisticsTest, NoFramesGiveZerosAndNoLatency) {
  const auto s = FrameStatistics().summary();
  EXPECT_EQ(s.frames, 0u);
  // Compared exactly, so a division of zero by zero, which gives NaN, would fail here.
  EXPECT_EQ(s.framesPerSecond, 0.0);
  EXPECT_FALSE(s.latencyMedian);
  EXPECT_NE(FrameStatistics::formatLine(s).find("latency n/a (no stamped frames)"), std::string::npos);
  EXPECT_NE(FrameStatistics::formatJson(s).find("\"latency_ms\": {\"median\": null, \"p99\": null, \"max\": null}"),
            std::string::npos);
}

TEST(FrameStatisticsTest, TextAndJsonCarryTheNumbers) {
  FrameStatistics stats(16.0);
  stats.add(frame(0, 0, FrameKind::live, 3));
  stats.add(frame(16, 1, FrameKind::card));
  const auto s = stats.summary();
  // Both outputs are compared whole, so a change of field order, wording or precision has to be
  // made here too. One 16 ms interval gives 1 / 0.016 = 62.5 fps; the text shows milliseconds with
  // two decimals, the JSON with three.
  EXPECT_EQ(
      FrameStatistics::formatLine(s),
      "62.5 fps | interval mean 16.00 median 16.00 p99 16.00 max 16.00 ms, off 0.00 ms from 16.00 ms | "
      "latency median 3.00 p99 3.00 max 3.00 ms | 1 live, 1 cards | dropped by service 0, missed 0 | out of order 0, "
      "repeated 0");
  EXPECT_EQ(FrameStatistics::formatJson(s),
            "{\"frames\": 2, \"live\": 1, \"cards\": 1, \"other\": 0, \"stamped\": 1, \"dropped_by_service\": 0, "
            "\"missed\": 0, \"out_of_order\": 0, \"repeated\": 0, \"seconds\": 0.016, \"fps\": 62.500, "
            "\"interval_ms\": {\"mean\": 16.000, \"median\": "
            "16.000, \"p99\": 16.000, \"max\": 16.000, \"expected\": 16.000, \"mean_deviation\": 0.000}, "
            "\"latency_ms\": {\"median\": 3.000, \"p99\": 3.000, \"max\": 3.000}}\n");
}

// A live frame as shown, by its sender's stamp; cards and unstamped frames are
// not judged.
struct Shown {
  std::uint32_t counter = 0;
  std::uint64_t sentMs = 0;
  FrameKind kind = FrameKind::live;
  // When false, the test leaves both the send time and the counter of the observation unset, and
  // the two numbers above are not used.
  bool stamped = true;
};
Shown card() { return {0, 0, FrameKind::card, false}; }
Shown unstamped() { return {0, 0, FrameKind::live, false}; }

struct OrderCase {
  std::string name;
  std::vector<Shown> shown;
  // The counts expected after all frames of the case are shown; one frame can add to both.
  std::uint64_t outOfOrder, repeated;
};

// Frames of one sender connection at 60 fps: counter n sent at 1000 + 16 n ms.
Shown sent(std::uint32_t counter, std::uint64_t connectionStartMs = 1000) {
  // The kind and the stamp keep their defaults, a stamped live frame. For example sent(3) was sent
  // at 1048 ms.
  return {counter, connectionStartMs + 16 * counter};
}

// Both ends are included: run(0, 9) is ten frames.
std::vector<Shown> run(std::uint32_t from, std::uint32_t to, std::uint64_t connectionStartMs = 1000) {
  std::vector<Shown> all;
  for (std::uint32_t n = from; n <= to; ++n) all.push_back(sent(n, connectionStartMs));
  return all;
}

// The left side is taken by value, so the append works on a copy.
std::vector<Shown> operator+(std::vector<Shown> a, const std::vector<Shown>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame is out of order when it was sent before the newest one shown, and repeated when the same
// counter and send time were shown already. Frames 0 1 2 1 3 count one of each, for the second 1.
// Frames 0 1 1 1 2 count two repeats and nothing out of order, since the newest frame again is not
// older than itself.
TEST(FrameStatisticsTest, CountsLiveFramesShownAfterANewerOneOrTwice) {
  const std::vector<OrderCase> cases = {
      {"in order", run(0, 9), 0, 0},
      {"frames skipped are not out of order", {sent(0), sent(2), sent(5), sent(9)}, 0, 0},
      {"one frame after a newer one", {sent(0), sent(1), sent(3), sent(2), sent(4)}, 1, 0},
      {"pairs shown newest first", {sent(1), sent(0), sent(3), sent(2), sent(5), sent(4)}, 3, 0},
      {"the newest shown again", {sent(0), sent(1), sent(1), sent(2)}, 0, 1},
      {"the same frame on three ticks", {sent(0), sent(1), sent(1), sent(1), sent(2)}, 0, 2},
      {"an older frame shown again", {sent(0), sent(1), sent(2), sent(1), sent(3)}, 1, 1},
      {"a frame from a second ago after its successors", run(0, 70) + std::vector<Shown>{sent(10)}, 1, 1},
      {"cards and unstamped frames between are not judged",
       {sent(0), card(), unstamped(), sent(1), card(), sent(2)},
       0,
       0},
      // The sender's counter starts at 0 on each connection: a new one's
      // frames are newer than the old one's, by their send times.
      {"the sender's next connection starts its counter again", run(0, 30) + run(0, 10, 5000), 0, 0},
      {"an old connection's frame after the new one's", run(0, 30) + run(0, 2, 5000) + std::vector<Shown>{sent(30)}, 1,
       1},
      {"the same counter from another connection is another frame", {sent(4), sent(4, 5000)}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh statistics for each case, so nothing shown in one case is remembered in the next.
    FrameStatistics stats;
    std::uint64_t ms = 0;
    for (const auto& shown : c.shown) {
      // Arrivals come 16 ms apart with sequence numbers 0, 1, 2 and so on, so only the stamps
      // differ between cases. A send time may lie after the arrival, as for connections starting
      // at 5000 ms; this test looks at the order alone.
      FrameObservation f = frame(ms, ms / 16, shown.kind);
      if (shown.stamped) {
        f.sendNanos = shown.sentMs * kMs;
        f.frameCounter = shown.counter;
      }
      stats.add(f);
      ms += 16;
    }
    const auto s = stats.summary();
    EXPECT_EQ(s.outOfOrder, c.outOfOrder);
    EXPECT_EQ(s.repeated, c.repeated);
    // Only the two counts are searched for, as the other numbers in the line vary from case to
    // case.
    EXPECT_NE(FrameStatistics::formatLine(s).find(" | out of order " + std::to_string(c.outOfOrder) + ", repeated " +
                                                  std::to_string(c.repeated)),
              std::string::npos);
    EXPECT_NE(FrameStatistics::formatJson(s).find("\"out_of_order\": " + std::to_string(c.outOfOrder) +
                                                  ", \"repeated\": " + std::to_string(c.repeated)),
              std::string::npos);
  }
}

// Each window counts its own, against everything the client was shown before.
TEST(FrameStatisticsTest, OrderIsJudgedAcrossWindows) {
  FrameStatistics stats;
  std::uint64_t ms = 0;
  // Each call shows one stamped live frame and moves the shared clock on by 16 ms.
  auto show = [&](std::uint32_t counter) {
    FrameObservation f = frame(ms, ms / 16);
    f.sendNanos = (1000 + 16 * counter) * kMs;
    f.frameCounter = counter;
    stats.add(f);
    ms += 16;
  };
  show(0);
  show(1);
  show(2);
  show(0);
  EXPECT_EQ(stats.summary().outOfOrder, 1U);
  stats.startWindow();
  // The counts start again, but the newest frame (2) and the set of frames shown carry over. That
  // is why showing 1 next counts as both out of order and repeated.
  EXPECT_EQ(stats.summary().outOfOrder, 0U);
  EXPECT_EQ(stats.summary().repeated, 0U);
  show(1);  // shown in the window before, and older than 2
  show(3);
  const auto s = stats.summary();
  EXPECT_EQ(s.outOfOrder, 1U);
  EXPECT_EQ(s.repeated, 1U);
}

// The repeats of a long run are spotted among the frames shown lately; an
// older frame shown again is still out of order.
TEST(FrameStatisticsTest, ALongRunRemembersOnlyRecentFrames) {
  FrameStatistics stats;
  // Showing frames 0 to last puts 101 more frames through than are remembered, which pushes out
  // frame 0 but keeps last - 10.
  const std::uint32_t last = static_cast<std::uint32_t>(FrameOrder::kRemembered) + 100;
  std::uint64_t ms = 0;
  auto show = [&](std::uint32_t counter) {
    FrameObservation f = frame(ms, ms / 16);
    // The counter is widened before the multiplication, so the product is computed in 64 bits.
    f.sendNanos = (1000 + 16 * static_cast<std::uint64_t>(counter)) * kMs;
    f.frameCounter = counter;
    stats.add(f);
    ms += 16;
  };
  for (std::uint32_t n = 0; n <= last; ++n) show(n);
  // Still remembered, so it counts as out of order and as repeated, while frame 0 after it counts
  // only as out of order.
  show(last - 10);
  show(0);
  const auto s = stats.summary();
  EXPECT_EQ(s.outOfOrder, 2U);
  EXPECT_EQ(s.repeated, 1U);  // frame 0 is no longer remembered
}

}  // namespace
}  // namespace velmo::camera
