// The tick's phase estimate against synthetic senders: ticks of a simulated
// 60 Hz grid follow TickPhase's deadlines, frames arrive on the sender's own
// clock, and each frame's wait is the time to the first tick at or after it.

#include "extension/ExtensionProvider/TickPhase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr std::int64_t kT = 16'666'666;  // the pump's interval
constexpr std::int64_t kMs = 1'000'000;
constexpr std::uint64_t kStart = 1'000'000'000'000;  // any dispatch-clock time

struct Ticks {
  std::vector<std::uint64_t> deadlines;  // every tick's deadline, in order
  std::vector<std::int64_t> waits;       // per frame: first deadline at or after it, minus its arrival
  int doubles = 0;  // ticks that found two new frames: the older is shown after the newer
  int corrections = 0;
};

// Ticks from kStart for `seconds`; each runs `lateness` after its deadline and
// tells the phase the newest arrival before it, as the pump does.
Ticks simulate(const std::vector<std::uint64_t>& arrivals, double seconds, std::int64_t lateness = 150'000) {
  TickPhase phase(kStart, kT);
  Ticks run;
  const auto end = kStart + static_cast<std::uint64_t>(seconds * 1e9);
  std::size_t seen = 0;
  for (std::uint64_t deadline = kStart; deadline < end;) {
    run.deadlines.push_back(deadline);
    const std::uint64_t now = deadline + static_cast<std::uint64_t>(lateness);
    const std::size_t before = seen;
    while (seen < arrivals.size() && arrivals[seen] <= now) ++seen;
    if (seen > 0) phase.frameArrived(arrivals[seen - 1]);
    run.doubles += seen - before >= 2 ? 1 : 0;
    if (auto moved = phase.nextDeadline(now)) {
      ++run.corrections;
      deadline = *moved;
    } else {
      deadline += kT;
    }
  }
  for (std::uint64_t arrival : arrivals) {
    auto tick = std::lower_bound(run.deadlines.begin(), run.deadlines.end(), arrival);
    if (tick != run.deadlines.end()) run.waits.push_back(static_cast<std::int64_t>(*tick - arrival));
  }
  return run;
}

// Frames from `first`, one per `period` nanoseconds (fractional: a drifting
// clock), each late by `jitter(i)`.
std::vector<std::uint64_t> sender(std::uint64_t first, double period, double seconds,
                                  const std::function<std::int64_t(std::size_t)>& jitter = {}) {
  std::vector<std::uint64_t> arrivals;
  for (std::size_t i = 0; static_cast<double>(i) * period < seconds * 1e9; ++i) {
    arrivals.push_back(first + static_cast<std::uint64_t>(static_cast<double>(i) * period) +
                       static_cast<std::uint64_t>(jitter ? jitter(i) : 0));
  }
  return arrivals;
}

void expectNoBurst(const Ticks& run) {
  for (std::size_t i = 1; i < run.deadlines.size(); ++i) {
    const auto interval = static_cast<std::int64_t>(run.deadlines[i] - run.deadlines[i - 1]);
    ASSERT_GE(interval, kT - TickPhase::kMaxStep) << "tick " << i;
    ASSERT_LE(interval, kT + TickPhase::kMaxStep) << "tick " << i;
  }
}

// Waits of the frames after the first `settle` ones.
std::vector<std::int64_t> settled(const Ticks& run, std::size_t settle) {
  return {run.waits.begin() + static_cast<std::ptrdiff_t>(std::min(settle, run.waits.size())), run.waits.end()};
}

struct Sender {
  const char* name;
  double ppm;           // the sender's clock against ours: + fast, - slow
  std::int64_t offset;  // its first frame after the pump's first tick
  double seconds;
};

class SteadySender : public ::testing::TestWithParam<Sender> {};

TEST_P(SteadySender, TicksLandAMarginAfterEveryFrameWithTheIntervalKept) {
  const Sender s = GetParam();
  const double period = static_cast<double>(kT) / (1 + s.ppm * 1e-6);
  const auto arrivals = sender(kStart + static_cast<std::uint64_t>(s.offset), period, s.seconds);
  const Ticks run = simulate(arrivals, s.seconds);
  expectNoBurst(run);
  // Aligned within the first half second, then every frame waits the margin,
  // give or take the dead band and, for a drifting clock, its drift over the
  // frames the estimate looks at.
  const double drift = std::abs(s.ppm) * 1e-6 * static_cast<double>(kT * TickPhase::kWindow);
  for (std::int64_t wait : settled(run, 30)) {
    ASSERT_NEAR(static_cast<double>(wait), TickPhase::kMargin, TickPhase::kDeadBand + drift);
  }
  // Not even while the grid moves onto the frames does a tick find two.
  EXPECT_EQ(run.doubles, 0);
  // As many ticks as frames: the grid follows the sender's rate, not ours.
  const auto frames = static_cast<long>(arrivals.size());
  EXPECT_NEAR(static_cast<long>(run.deadlines.size()), frames, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, SteadySender,
    ::testing::Values(Sender{"inPhaseWithTheTick", 0, 0, 5}, Sender{"justBeforeATick", 0, kT - 200'000, 5},
                      Sender{"halfATickAway", 0, kT / 2, 5}, Sender{"elevenMsIn", 0, 11 * kMs, 5},
                      Sender{"threeMsAfterATick", 0, 3 * kMs, 5},
                      Sender{"clock200ppmFast", 200, 7 * kMs, 60}, Sender{"clock200ppmSlow", -200, 7 * kMs, 60}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TickPhase, WithNoFramesTheGridStaysPut) {
  TickPhase phase(kStart, kT);
  for (std::uint64_t tick = 0; tick < 600; ++tick) {
    ASSERT_FALSE(phase.nextDeadline(kStart + tick * kT + 100'000));
  }
  EXPECT_EQ(phase.gridStart(), kStart);
  // Arrivals long gone (a stream before this one) speak for nothing either.
  phase.frameArrived(kStart - 20 * kT);
  phase.frameArrived(kStart - 19 * kT);
  phase.frameArrived(kStart - 18 * kT);
  EXPECT_FALSE(phase.nextDeadline(kStart + 600 * kT + 100'000));
}

TEST(TickPhase, FollowsAPhaseJumpWithinAFewTicksWithoutABurst) {
  auto arrivals = sender(kStart + 3 * kMs, kT, 2);
  const auto after = sender(kStart + 2'000'000'000 + 12 * kMs, kT, 2);
  arrivals.insert(arrivals.end(), after.begin(), after.end());
  const Ticks run = simulate(arrivals, 4);
  expectNoBurst(run);
  const auto jump = static_cast<std::ptrdiff_t>(arrivals.size() - after.size());
  // Eight frames after the jump the ticks have caught up with the new phase.
  for (auto wait = run.waits.begin() + jump + 8; wait != run.waits.end(); ++wait) {
    ASSERT_NEAR(*wait, TickPhase::kMargin, TickPhase::kDeadBand);
  }
}

TEST(TickPhase, JitteryArrivalsAllMakeTheirTickAndOneLateFrameDoesNotMoveIt) {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> late(0, 300'000);
  const auto arrivals = sender(kStart + 5 * kMs, kT, 10, [&](std::size_t i) {
    // Now and then a frame comes 3 ms late.
    return i % 97 == 50 ? 3 * kMs : late(random);
  });
  const Ticks run = simulate(arrivals, 10);
  expectNoBurst(run);
  const auto waits = settled(run, 30);
  std::size_t missed = 0;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const std::int64_t wait = waits[i];
    if ((i + 30) % 97 == 50) {
      missed += wait > kT / 2;  // the late one waits for the tick after
      continue;
    }
    ASSERT_GT(wait, 0);
    ASSERT_LT(wait, TickPhase::kMargin + 300'000 + TickPhase::kDeadBand);
  }
  EXPECT_GT(missed, 0u);
}

TEST(TickPhase, ASenderAtHalfTheRateIsFollowedOneOfAnotherRateIsNot) {
  const Ticks half = simulate(sender(kStart + 9 * kMs, 2.0 * kT, 5), 5);
  for (std::int64_t wait : settled(half, 15)) ASSERT_NEAR(wait, TickPhase::kMargin, TickPhase::kDeadBand);

  // 50 frames a second sweep the whole grid: no common phase to follow.
  const Ticks fifty = simulate(sender(kStart + 4 * kMs, 1e9 / 50, 5), 5);
  EXPECT_EQ(fifty.corrections, 0);
  EXPECT_EQ(fifty.deadlines.back(), kStart + (fifty.deadlines.size() - 1) * kT);
}

TEST(TickPhase, ATickThatRanLateIsNotFollowedByAnotherAtOnce) {
  TickPhase phase(kStart, kT);
  // Frames 12.8 ms into each interval wait 3.8 ms for the next tick: the grid
  // wants to move up by a whole step...
  for (std::uint64_t i = 0; i < 4; ++i) phase.frameArrived(kStart + i * kT + 12'800'000);
  // ... but this tick ran 13 ms late: moving the next one up would crowd it.
  EXPECT_FALSE(phase.nextDeadline(kStart + 3 * kT + 13 * kMs));
  EXPECT_EQ(phase.gridStart(), kStart);
  EXPECT_EQ(phase.nextDeadline(kStart + 4 * kT + 100'000), kStart + 5 * kT - TickPhase::kMaxStep);
}

}  // namespace
