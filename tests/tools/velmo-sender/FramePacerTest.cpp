// The sender's pace on made-up times: absolute deadlines, bursts, jitter
// and the fresh start after falling behind. A simulated link sends each
// frame when it is due (at once if that is past) and takes `cost` for it.

#include "tools/velmo-sender/FramePacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace velmo::sender {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;
using Duration = Clock::duration;

const Clock::time_point kStart = Clock::time_point{} + 1000s;
constexpr Duration k60 = 16'666'667ns;  // one period at 60 fps
constexpr Duration k30 = 33'333'333ns;

struct Link {
  Duration cost = 1ms;  // one frame's write
  // Extra hold-up before frame k leaves (a busy machine, a pause).
  std::function<Duration(std::size_t)> delay = [](std::size_t) { return Duration::zero(); };
};

// When each of `frames` frames leaves.
std::vector<Clock::time_point> departures(FramePacer& pacer, std::size_t frames, const Link& link = {}) {
  std::vector<Clock::time_point> at;
  auto now = kStart;
  pacer.start(now);
  for (std::size_t k = 0; k < frames; ++k) {
    now = std::max(now, pacer.due()) + link.delay(k);
    at.push_back(now);
    pacer.sent(now);
    now += link.cost;
  }
  return at;
}

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(FramePacer, PaceComesFromTheOptions) {
  SenderOptions options;
  options.framesPerSecond = 60;
  options.jitterMilliseconds = 3;
  options.burstFrames = 2;
  const auto pace = FramePacer::paceFor(options);
  EXPECT_EQ(pace.period, k60);
  EXPECT_EQ(pace.jitter, 3ms);
  EXPECT_EQ(pace.burst, 2U);
  // Unpaced, jitter and bursts mean nothing.
  options.framesPerSecond = 0;
  const auto unpaced = FramePacer::paceFor(options);
  EXPECT_EQ(unpaced.period, Duration::zero());
  EXPECT_EQ(unpaced.jitter, Duration::zero());
  EXPECT_FALSE(FramePacer(unpaced, 1).paced());
}

TEST(FramePacer, UnpacedEveryFrameIsDueAtOnce) {
  FramePacer pacer({}, 1);
  const auto at = departures(pacer, 5, {.cost = 2ms});
  for (std::size_t k = 0; k < at.size(); ++k) EXPECT_EQ(at[k], kStart + static_cast<int>(k) * 2ms) << k;
}

// Deadlines are absolute: a send that takes long, or leaves late by less
// than two periods, is made up by the next ones, so the rate holds.
TEST(FramePacer, SteadyDeadlinesAreAbsolute) {
  FramePacer pacer({k60, {}, 1}, 1);
  Link link{.cost = 12ms};
  link.delay = [](std::size_t k) { return k == 10 ? Duration(8ms) : Duration::zero(); };
  const auto at = departures(pacer, 120, link);
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (k == 10) {
      EXPECT_EQ(at[k], kStart + 10 * k60 + 8ms);
    } else if (k == 11) {
      // Catching up: right after the one before, past its own deadline.
      EXPECT_EQ(at[k], at[k - 1] + 12ms);
      EXPECT_GT(at[k], kStart + 11 * k60);
    } else {
      EXPECT_EQ(at[k], kStart + static_cast<int>(k) * k60) << k;
    }
  }
}

struct BurstCase {
  Duration period;
  std::uint32_t burst;
};

TEST(FramePacer, BurstsGoBackToBackOneGroupEveryNPeriods) {
  for (const BurstCase c : {BurstCase{k30, 3}, BurstCase{k60, 2}, BurstCase{k60, 4}, BurstCase{100ms, 10}}) {
    SCOPED_TRACE(testing::Message() << "burst " << c.burst << " at " << millis(c.period) << " ms");
    FramePacer pacer({c.period, {}, c.burst}, 1);
    const auto at = departures(pacer, 40 * c.burst, {.cost = 1ms});
    for (std::size_t k = 0; k < at.size(); ++k) {
      const auto group = static_cast<int>(k / c.burst * c.burst);
      if (k % c.burst == 0) {
        EXPECT_EQ(at[k], kStart + group * c.period) << k;
      } else {
        EXPECT_EQ(at[k], at[k - 1] + 1ms) << k;
      }
    }
  }
}

struct JitterCase {
  Duration period;
  Duration jitter;
  std::uint32_t burst;
};

// Each departure (each group's, with bursts) is drawn uniformly within the
// jitter of its deadline; departures never go backwards, and the rate holds.
TEST(FramePacer, JitterStaysWithinItsBoundsAroundTheDeadlines) {
  for (const JitterCase c : {JitterCase{k60, 3ms, 1}, JitterCase{k60, 5ms, 1}, JitterCase{k30, 5ms, 3},
                             JitterCase{k60, 12ms, 1}, JitterCase{k60, 30ms, 2}}) {
    SCOPED_TRACE(testing::Message() << "jitter " << millis(c.jitter) << " ms, burst " << c.burst << " at "
                                    << millis(c.period) << " ms");
    for (std::uint64_t seed : {1U, 2U, 3U}) {
      FramePacer pacer({c.period, c.jitter, c.burst}, seed);
      const auto at = departures(pacer, 1200 * c.burst, {.cost = 100us});
      std::vector<double> offsets;  // of each group's first frame, from its deadline
      for (std::size_t k = 0; k < at.size(); ++k) {
        if (k > 0) {
          ASSERT_GE(at[k], at[k - 1] + 100us) << k;
        }
        if (k % c.burst != 0) {
          // Within a group: right after the frame before.
          EXPECT_EQ(at[k], at[k - 1] + 100us) << k;
          continue;
        }
        const auto offset = at[k] - (kStart + static_cast<int>(k) * c.period);
        // The first frame cannot leave before the stream began.
        EXPECT_GE(offset, k == 0 ? Duration::zero() : -c.jitter) << k;
        EXPECT_LE(offset, c.jitter) << k;
        offsets.push_back(millis(offset));
      }
      const auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
      const double j = millis(c.jitter);
      EXPECT_LT(*low, -0.9 * j);  // early by nearly all of it ...
      EXPECT_GT(*high, 0.9 * j);  // ... and late by nearly all of it
      double sum = 0;
      for (double o : offsets) sum += o;
      // Centred on the deadlines; a jitter above half a group's period
      // pushes some departures later, to keep them in order.
      const double mean = sum / static_cast<double>(offsets.size());
      EXPECT_LT(std::abs(mean), 2 * c.jitter > c.burst * c.period ? 0.3 * j : 0.1 * j) << mean;
    }
  }
}

// A sender held up by more than two periods (a stall, a pause) starts a
// fresh schedule from the frame it sends then, with no catch-up burst.
TEST(FramePacer, FallingFarBehindStartsAfresh) {
  for (std::uint32_t burst : {1U, 3U}) {
    SCOPED_TRACE(testing::Message() << "burst " << burst);
    FramePacer pacer({k30, {}, burst}, 1);
    Link link{.cost = 1ms};
    link.delay = [](std::size_t k) { return k == 7 ? Duration(1s) : Duration::zero(); };
    const auto at = departures(pacer, 7 + 6 * burst, link);
    // Frame 7 was due at its own deadline, or right after frame 6 in its group.
    const auto resumed = at[7];
    EXPECT_EQ(resumed, (burst == 1 ? kStart + 7 * k30 : kStart + 6 * k30 + 1ms) + 1s);
    for (std::size_t k = 8; k < at.size(); ++k) {
      const auto index = static_cast<int>(k - 7);
      const auto group = index / static_cast<int>(burst) * static_cast<int>(burst);
      if (index % static_cast<int>(burst) == 0) {
        EXPECT_EQ(at[k], resumed + group * k30) << k;
      } else {
        EXPECT_EQ(at[k], at[k - 1] + 1ms) << k;
      }
    }
  }
}

}  // namespace
}  // namespace velmo::sender
