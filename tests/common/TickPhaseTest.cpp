// The tick's phase estimate against synthetic senders: ticks of a simulated
// 60 Hz grid follow TickPhase's deadlines, frames arrive on the sender's own
// clock, and each frame's wait is the time to the first tick at or after it.

#include "common/TickPhase.h"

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
  std::vector<std::uint64_t> postponed;  // the times put-off ticks were moved to
  std::vector<std::int64_t> waits;       // per frame: first tick at or after it, minus its arrival
  int doubles = 0;                       // ticks that found two new frames: the older is shown after the newer
  int corrections = 0;
};

// Ticks from kStart for `seconds`; each runs `lateness` after its deadline and
// tells the phase the newest arrival before it, as the pump does. With
// `postpone`, a tick asks first whether to wait for its frame, as the pump's
// live ticks do.
Ticks simulate(const std::vector<std::uint64_t>& arrivals, double seconds, std::int64_t lateness = 150'000,
               bool postpone = false) {
  TickPhase phase(kStart, kT);
  Ticks run;
  const auto end = kStart + static_cast<std::uint64_t>(seconds * 1e9);
  std::size_t seen = 0;
  std::vector<std::uint64_t> shows;  // when each tick that ran looked
  for (std::uint64_t deadline = kStart; deadline < end;) {
    run.deadlines.push_back(deadline);
    std::uint64_t at = deadline;
    std::uint64_t now = at + static_cast<std::uint64_t>(lateness);
    std::size_t upTo = seen;
    for (;;) {
      while (upTo < arrivals.size() && arrivals[upTo] <= now) ++upTo;
      if (upTo > 0) phase.frameArrived(arrivals[upTo - 1]);
      const auto later = postpone ? phase.postpone(now) : std::nullopt;
      if (!later) break;
      run.postponed.push_back(*later);
      at = *later;
      now = at + static_cast<std::uint64_t>(lateness);
    }
    // A tick on its deadline counts from there; a put-off one from when it ran.
    shows.push_back(at == deadline ? deadline : now);
    run.doubles += upTo - seen >= 2 ? 1 : 0;
    seen = upTo;
    if (auto moved = phase.nextDeadline(now)) {
      ++run.corrections;
      deadline = *moved;
    } else {
      deadline += kT;
    }
  }
  for (std::uint64_t arrival : arrivals) {
    auto show = std::lower_bound(shows.begin(), shows.end(), arrival);
    if (show != shows.end()) run.waits.push_back(static_cast<std::int64_t>(*show - arrival));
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

INSTANTIATE_TEST_SUITE_P(Phases, SteadySender,
                         ::testing::Values(Sender{"inPhaseWithTheTick", 0, 0, 5},
                                           Sender{"justBeforeATick", 0, kT - 200'000, 5},
                                           Sender{"halfATickAway", 0, kT / 2, 5}, Sender{"elevenMsIn", 0, 11 * kMs, 5},
                                           Sender{"threeMsAfterATick", 0, 3 * kMs, 5},
                                           Sender{"clock200ppmFast", 200, 7 * kMs, 60},
                                           Sender{"clock200ppmSlow", -200, 7 * kMs, 60}),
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

TEST(TickPhase, ATickWhoseFrameIsLateIsPutOffSoNoTickFindsTwo) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::int64_t> late(0, 300'000);
  // Now and then a frame comes 1, 3 or 5 ms late: past the margin, so its
  // tick would find nothing and the next one two.
  const auto arrivals = sender(kStart + 5 * kMs, kT, 10, [&](std::size_t i) {
    if (i % 37 == 20) return static_cast<std::int64_t>(1 + 2 * (i / 37 % 3)) * kMs;
    return late(random);
  });
  const Ticks without = simulate(arrivals, 10);
  EXPECT_GT(without.doubles, 10);

  const Ticks with = simulate(arrivals, 10, 150'000, true);
  expectNoBurst(with);  // the grid's own intervals, put-off ticks aside
  EXPECT_EQ(with.doubles, 0);
  // Each late frame is shown within one postponement of its coming.
  for (std::int64_t wait : settled(with, 30)) ASSERT_LT(wait, TickPhase::kPostponeBy + 300'000);
  // A few postponements for each late frame, none while frames come on time.
  EXPECT_LE(with.postponed.size(), arrivals.size() / 37 * TickPhase::kMaxPostpones + TickPhase::kMaxPostpones);
  EXPECT_GE(with.postponed.size(), arrivals.size() / 37 - 1);
  // No put-off tick comes near the next tick of the grid.
  for (std::uint64_t at : with.postponed) {
    const auto next = std::upper_bound(with.deadlines.begin(), with.deadlines.end(), at);
    if (next != with.deadlines.end()) {
      ASSERT_GE(*next - at, static_cast<std::uint64_t>(kT / 2));
    }
  }
}

TEST(TickPhase, NoTickIsPutOffUnlessItsFrameIsDue) {
  {
    SCOPED_TRACE("frames one an interval, none since the last tick: due");
    TickPhase phase(kStart, kT);
    // Frames the margin before the ticks: the grid has nothing to correct.
    for (std::uint64_t i = 1; i < 10; ++i) phase.frameArrived(kStart + i * kT - TickPhase::kMargin);
    ASSERT_FALSE(phase.nextDeadline(kStart + 9 * kT));  // the tick that showed frame 9
    const std::uint64_t tick = kStart + 10 * kT + 100'000;
    const auto later = phase.postpone(tick);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, tick + TickPhase::kPostponeBy);
    for (int again = 1; again < TickPhase::kMaxPostpones; ++again) ASSERT_TRUE(phase.postpone(*later + again * kMs));
    EXPECT_FALSE(phase.postpone(*later + TickPhase::kMaxPostpones * kMs)) << "put off enough";
    // Its frame came 2 ms late; once the tick ran, the next tick is the grid's.
    phase.frameArrived(kStart + 10 * kT + 2 * kMs);
    EXPECT_EQ(phase.nextDeadline(*later + 4 * kMs), kStart + 11 * kT);
    EXPECT_TRUE(phase.postpone(kStart + 11 * kT + 100'000)) << "each tick of the grid may be put off";
    phase.frameArrived(kStart + 11 * kT + 200'000);
    EXPECT_FALSE(phase.postpone(kStart + 11 * kT + 2'100'000)) << "its frame came";
  }
  const struct {
    const char* name;
    std::uint64_t spacing;   // between arrivals
    std::uint64_t lastAgo;   // the newest arrival before the tick
    std::uint64_t lateness;  // of the tick itself
  } refused[] = {
      {"a sender at half the rate", 2 * kT, 2 * kT, 100'000},
      {"frames that stopped", kT, 2 * kT, 100'000},
      {"a tick so late that the next one is near", kT, kT, 7 * kMs},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    TickPhase phase(kStart, kT);
    const std::uint64_t now = kStart + 10 * kT + c.lateness;
    const std::uint64_t newest = kStart + 10 * kT - c.lastAgo - TickPhase::kMargin;
    for (std::uint64_t i = 0; i < 5; ++i) phase.frameArrived(newest - (4 - i) * c.spacing);
    ASSERT_FALSE(phase.nextDeadline(newest + TickPhase::kMargin));  // the tick that showed the newest
    EXPECT_FALSE(phase.postpone(now));
  }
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
