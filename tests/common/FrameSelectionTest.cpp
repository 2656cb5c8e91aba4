// The frame-selection rule against synthetic senders, for both tick rates: a
// simulated pump on a virtual clock whose ticks follow TickPhase's deadlines
// (put off while nothing waits and a frame is due, as the pumps do), frames
// queued oldest first and capped at nine as the frame queues do, and the
// rule deciding before each take what to drop.

#include "common/FrameSelection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/TickPhase.h"

namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kStart = 1'000'000'000'000;  // any dispatch-clock time
constexpr std::size_t kQueueCap = 9;

// Arrival times of `count` frames sent at `fps`, in groups of `burst` back to
// back (one group every `burst` periods), each moved by up to `jitter` early
// or late, starting `offset` after kStart.
std::vector<std::uint64_t> sender(double fps, double seconds, int burst = 1, std::uint64_t jitter = 0,
                                  std::uint64_t offset = 3 * kMs) {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> moved(-static_cast<std::int64_t>(jitter),
                                                    static_cast<std::int64_t>(jitter));
  const auto count = static_cast<std::size_t>(fps * seconds);
  std::vector<std::uint64_t> arrivals;
  for (std::size_t i = 0; i < count; ++i) {
    const double sent =
        static_cast<double>(i / static_cast<std::size_t>(burst) * static_cast<std::size_t>(burst)) / fps;
    const std::int64_t at = static_cast<std::int64_t>(kStart + offset) + static_cast<std::int64_t>(sent * 1e9) +
                            (jitter ? moved(random) : 0);
    arrivals.push_back(static_cast<std::uint64_t>(at));
  }
  std::sort(arrivals.begin(), arrivals.end());  // a link delivers in order
  return arrivals;
}

// The frames of a steady sender, the ones of [from, from + length) held back
// and delivered together at the end of the stall.
std::vector<std::uint64_t> stalled(double fps, double seconds, double from, double length) {
  auto arrivals = sender(fps, seconds);
  const auto begin = kStart + static_cast<std::uint64_t>(from * 1e9);
  const auto end = begin + static_cast<std::uint64_t>(length * 1e9);
  for (auto& at : arrivals) {
    if (at >= begin && at < end) at = end;
  }
  return arrivals;
}

struct Shown {
  std::size_t frame;
  std::uint64_t at;
};

struct Run {
  std::vector<Shown> shown;
  std::size_t ticks = 0;
  std::size_t ticksWithout = 0;  // after the first frame
  std::size_t mostWaiting = 0;
};

Run pump(const std::vector<std::uint64_t>& arrivals, std::uint64_t interval, double seconds) {
  TickPhase phase(kStart, interval);
  FrameSelection selection;
  std::deque<std::size_t> queue;
  std::size_t arrived = 0;
  Run run;
  const auto end = kStart + static_cast<std::uint64_t>(seconds * 1e9);
  const std::uint64_t lateness = 150'000;  // a tick runs a little after its deadline
  auto admit = [&](std::uint64_t now) {
    while (arrived < arrivals.size() && arrivals[arrived] <= now) {
      if (queue.size() == kQueueCap) queue.pop_front();
      queue.push_back(arrived++);
    }
    run.mostWaiting = std::max(run.mostWaiting, queue.size());
    if (arrived > 0) phase.frameArrived(arrivals[arrived - 1]);
  };
  for (std::uint64_t deadline = kStart; deadline < end;) {
    std::uint64_t now = deadline + lateness;
    admit(now);
    while (queue.empty()) {
      const auto later = phase.postpone(now);
      if (!later) break;
      now = *later + lateness;
      admit(now);
    }
    ++run.ticks;
    if (queue.empty()) {
      if (!run.shown.empty()) ++run.ticksWithout;
    } else {
      const std::size_t drop = selection.toDrop(queue.size(), arrived);
      EXPECT_LT(drop, queue.size());
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
      run.shown.push_back({queue.front(), now});
      queue.pop_front();
    }
    admit(now);
    const auto moved = phase.nextDeadline(now);
    deadline = moved ? *moved : deadline + interval;
  }
  return run;
}

enum class Expect {
  everyFrame,   // each frame shown, in order, none more than four ticks late
  recent,       // a steady tick rate of frames at most two ticks behind the newest
  nearlyEvery,  // a steady sender moved by jitter: as good as steady, bar a rare drop
  likeSteady,   // each frame shown, in order, within half a tick of its coming
};

struct Case {
  std::string name;
  std::vector<std::uint64_t> arrivals;
  Expect expect;
  double settleSeconds = 0.5;  // from here on the steady-rate checks hold
};

void check(const Case& c, std::uint64_t interval, double seconds) {
  SCOPED_TRACE(c.name + " at " + std::to_string(1'000'000'000 / interval) + " Hz");
  const Run run = pump(c.arrivals, interval, seconds);
  ASSERT_FALSE(run.shown.empty());
  EXPECT_LE(run.mostWaiting, kQueueCap);
  for (std::size_t i = 1; i < run.shown.size(); ++i) {
    ASSERT_GT(run.shown[i].frame, run.shown[i - 1].frame) << "tick " << i << " showed a frame at or after a newer one";
  }
  const auto settled = kStart + static_cast<std::uint64_t>(c.settleSeconds * 1e9);
  // Frames that arrived too close to the end to be shown yet count for nothing.
  const auto lastDue = kStart + static_cast<std::uint64_t>(seconds * 1e9) - 5 * interval;
  std::size_t due = 0;
  for (auto at : c.arrivals) due += at < lastDue ? 1 : 0;
  std::size_t shownDue = 0;
  std::uint64_t latest = 0, stalest = 0;
  for (const auto& s : run.shown) {
    if (c.arrivals[s.frame] >= lastDue) continue;
    ++shownDue;
    if (s.at < settled) continue;
    latest = std::max(latest, s.at - c.arrivals[s.frame]);
    // Behind the newest: since the next frame came, while this one still waited.
    const std::size_t next = s.frame + 1;
    if (next < c.arrivals.size() && c.arrivals[next] <= s.at) stalest = std::max(stalest, s.at - c.arrivals[next]);
  }
  switch (c.expect) {
    case Expect::everyFrame:
      EXPECT_EQ(shownDue, due) << "frames dropped";
      EXPECT_LE(latest, 4 * interval) << "a frame shown more than four ticks after it came";
      break;
    case Expect::recent:
      EXPECT_LE(stalest, 2 * interval) << "a frame shown more than two ticks after a newer one came";
      EXPECT_LE(run.ticksWithout, static_cast<std::size_t>(c.settleSeconds * 1e9 / static_cast<double>(interval)) + 2)
          << "ticks without a frame while frames came faster than the ticks";
      break;
    case Expect::likeSteady:
      EXPECT_EQ(shownDue, due) << "frames dropped";
      EXPECT_LE(latest, interval / 2) << "a frame waited more than half a tick";
      break;
    case Expect::nearlyEvery:
      EXPECT_GE(shownDue * 100, due * 99) << "more than one frame in a hundred dropped";
      EXPECT_LE(latest, 2 * interval) << "a frame shown more than two ticks after it came";
      break;
  }
}

std::vector<Case> cases(double tickRate, double seconds) {
  const auto at = [&](double fps) { return fps <= tickRate ? Expect::everyFrame : Expect::recent; };
  std::vector<Case> table;
  for (double fps : {15.0, 30.0, 59.9, 60.0, 60.1, 61.0, 120.0}) {
    table.push_back({"steady " + std::to_string(fps), sender(fps, seconds), at(fps)});
  }
  for (int burst : {2, 3, 4}) {
    for (double fps : {tickRate, tickRate / 2}) {
      table.push_back({"bursts of " + std::to_string(burst) + " at " + std::to_string(fps), sender(fps, seconds, burst),
                       Expect::everyFrame});
    }
  }
  table.push_back({"pairs at twice the tick rate", sender(2 * tickRate, seconds, 2), Expect::recent});
  // A sender on a busy machine: the tick follows its frames all the same.
  table.push_back({"jitter 3 ms", sender(tickRate, seconds, 1, 3 * kMs), Expect::likeSteady});
  table.push_back({"jitter 5 ms", sender(tickRate, seconds, 1, 5 * kMs), Expect::nearlyEvery});
  table.push_back({"jitter 5 ms at half rate", sender(tickRate / 2, seconds, 1, 5 * kMs), Expect::everyFrame});
  // After the stall, the frames it held come at once: the next frames shown are fresh.
  table.push_back({"a 1 s stall", stalled(tickRate, seconds, 1.0, 1.0), Expect::recent, 2.1});
  table.push_back({"a flood", sender(1000.0, seconds), Expect::recent});
  return table;
}

TEST(FrameSelection, SenderPatternsAtTheExtensionsTickRate) {
  constexpr double kSeconds = 12;
  for (const auto& c : cases(60.0, kSeconds)) check(c, 16'666'666, kSeconds);
}

TEST(FrameSelection, SenderPatternsAtThePlugInsTickRate) {
  constexpr double kSeconds = 12;
  for (const auto& c : cases(30.0, kSeconds)) check(c, 33'333'333, kSeconds);
}

TEST(FrameSelection, AStopOfTheSenderLeavesTheRuleAsAtTheStart) {
  // Frames at twice the tick rate make the rule show the newest only; after a
  // reset (a card was shown) a burst of three is shown whole again.
  FrameSelection selection;
  std::uint64_t arrived = 0;
  for (int tick = 0; tick < 12; ++tick) {
    arrived += 2;
    selection.toDrop(2, arrived);
  }
  EXPECT_EQ(selection.toDrop(2, arrived + 2), 1u);
  selection.reset();
  arrived += 3;
  EXPECT_EQ(selection.toDrop(3, arrived), 0u);
  EXPECT_EQ(selection.toDrop(2, arrived), 0u);
  EXPECT_EQ(selection.toDrop(1, arrived), 0u);
}

TEST(FrameSelection, NeverDropsTheLastWaitingPayload) {
  FrameSelection selection;
  EXPECT_EQ(selection.toDrop(0, 0), 0u);
  EXPECT_EQ(selection.toDrop(1, 1), 0u);
  // More than a burst the next ticks can show: the oldest beyond four go.
  EXPECT_EQ(selection.toDrop(9, 10), 5u);
}

}  // namespace
