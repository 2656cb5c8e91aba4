// Stream statistics over made-up arrivals.

#include "tools/velmo-camera/FrameStatistics.h"

#include <gtest/gtest.h>

namespace velmo::camera {
namespace {

constexpr std::uint64_t kMs = 1000000;

// Builds one arrival at 1000 ms plus `ms`. The one-second offset keeps the send time positive once
// the latency is taken off: frame(0, 0, live, 2) is received at 1000 ms and was sent at 998 ms.
FrameObservation frame(std::uint64_t ms, std::uint64_t seq, FrameKind kind = FrameKind::live,
                       std::optional<std::uint64_t> latencyMs = std::nullopt, std::uint64_t dropped = 0) {
  FrameObservation f;
  f.receivedNanos = 1000 * kMs + ms * kMs;
  f.sequenceNumber = seq;
  f.kind = kind;
  f.droppedByService = dropped;
  // Without a latency sendNanos keeps its default, and the tests below expect such a frame not to
  // count as stamped.
  if (latencyMs) f.sendNanos = f.receivedNanos - *latencyMs * kMs;
  return f;
}

TEST(FrameStatisticsTest, IntervalsRateAndDeviation) {
  // 16.0 is the expected interval in milliseconds, against which the deviation is measured.
  FrameStatistics stats(16.0);
  // Nine intervals of 16 ms and one of 56 ms.
  std::uint64_t t = 0;
  for (std::uint64_t i = 0; i < 10; ++i, t += 16) stats.add(frame(t, i));
  // The loop's last frame is at 144 ms and leaves t at 160, so this one lands at 200 ms, 56 ms
  // after its predecessor.
  stats.add(frame(t + 40, 10));
  const auto s = stats.summary();
  EXPECT_EQ(s.frames, 11u);
  EXPECT_DOUBLE_EQ(s.intervalMean, 200.0 / 10);
  EXPECT_DOUBLE_EQ(s.intervalMedian, 16.0);
  // With ten intervals the 99th percentile must be the largest one itself, not a value
  // interpolated between 16 and 56.
  EXPECT_DOUBLE_EQ(s.intervalP99, 56.0);
  EXPECT_DOUBLE_EQ(s.intervalMax, 56.0);
  EXPECT_DOUBLE_EQ(s.intervalDeviation, 4.0);  // 40 ms off once in ten
  // The rate counts intervals, not frames: 10 in 0.2 s give 50, where 11 frames would give 55.
  EXPECT_DOUBLE_EQ(s.framesPerSecond, 50.0);
  EXPECT_DOUBLE_EQ(s.seconds, 0.2);
}

TEST(FrameStatisticsTest, KindsLatencyOfStampedFramesDropsAndMissedSequenceNumbers) {
  FrameStatistics stats;
  // The first frame only sets the baselines: sequence numbers 0 to 4 do not count as missed, nor
  // its 3 drops as new ones.
  stats.add(frame(0, 5, FrameKind::card, std::nullopt, 3));
  stats.add(frame(16, 6, FrameKind::live, 4, 3));
  stats.add(frame(33, 7, FrameKind::live, std::nullopt, 3));  // live without a stamp
  stats.add(frame(50, 10, FrameKind::live, 8, 5));            // 8 and 9 missed
  stats.add(frame(66, 11, FrameKind::live, 6, 6));
  // This frame carries the default drop count of 0, lower than the 6 before it; the total must
  // stay at 6 - 3 = 3 all the same.
  stats.add(frame(83, 12, FrameKind::other));
  const auto s = stats.summary();
  EXPECT_EQ(s.live, 4u);
  EXPECT_EQ(s.cards, 1u);
  EXPECT_EQ(s.other, 1u);
  EXPECT_EQ(s.stamped, 3u);
  EXPECT_EQ(s.missed, 2u);
  EXPECT_EQ(s.droppedByService, 3u);  // 3 before the first frame, 6 at the end
  // The stamped latencies are 4, 8 and 6 ms, so the median is 6 only if they are sorted first.
  ASSERT_TRUE(s.latencyMedian);
  EXPECT_DOUBLE_EQ(*s.latencyMedian, 6.0);
  EXPECT_DOUBLE_EQ(*s.latencyP99, 8.0);
  EXPECT_DOUBLE_EQ(*s.latencyMax, 8.0);
}

TEST(FrameStatisticsTest, WindowStartsFromTheLastFrameOfThePreviousOne) {
  FrameStatistics stats;
  stats.add(frame(0, 0, FrameKind::live, 2));
  stats.add(frame(10, 1, FrameKind::card));
  // A new window clears the counts and latencies but keeps the last frame's time and sequence
  // number, so the next frame still has an interval (30 - 10 = 20 ms) and a gap (number 2 is
  // missed).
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
  // No interval means no division: the rate is a plain zero. A latency of zero would look like a
  // measurement, so it is absent instead, "n/a" in the text and null in the JSON.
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
  // Two frames make one interval of 16 ms, hence 1 / 0.016 = 62.5 fps. The text rounds more
  // coarsely than the JSON and has no line end, while the JSON ends with one; both strings are
  // compared whole, so a change of wording or spacing must be made here too.
  EXPECT_EQ(FrameStatistics::formatLine(s),
            "62.5 fps | interval mean 16.00 median 16.00 p99 16.00 max 16.00 ms, off 0.00 ms from 16.00 ms | "
            "latency median 3.00 p99 3.00 max 3.00 ms | 1 live, 1 cards | dropped by service 0, missed 0");
  EXPECT_EQ(FrameStatistics::formatJson(s),
            "{\"frames\": 2, \"live\": 1, \"cards\": 1, \"other\": 0, \"stamped\": 1, \"dropped_by_service\": 0, "
            "\"missed\": 0, \"seconds\": 0.016, \"fps\": 62.500, \"interval_ms\": {\"mean\": 16.000, \"median\": "
            "16.000, \"p99\": 16.000, \"max\": 16.000, \"expected\": 16.000, \"mean_deviation\": 0.000}, "
            "\"latency_ms\": {\"median\": 3.000, \"p99\": 3.000, \"max\": 3.000}}\n");
}

}  // namespace
}  // namespace velmo::camera
