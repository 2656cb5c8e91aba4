// The 30 Hz tick under the test clock against senders of the test's own:
// payloads reach the link's queue at chosen times, time moves in steps of at
// most kStep, and each tick is seen at the end of the step it fell in, with
// what it showed (the frame's number, or nothing).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "common/FrameSelection.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/plugin/PumpFixture.h"

namespace {

constexpr std::uint64_t kT = kFrameInterval;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kStep = 100'000;

struct Tick {
  std::uint64_t at;                    // since the start
  std::optional<std::uint32_t> frame;  // shown; nothing: the tick made no sample
};

struct Seen {
  std::vector<std::uint64_t> arrivals;  // frame n (from 0) at arrivals[n]
  std::vector<Tick> ticks;
  std::size_t held = 0;  // most payloads ever held at once by the queue
};

class AlignedTick : public velmo::test::PumpFixture {
 protected:
  void SetUp() override {
    // On a serial queue, so that a step can wait for the tick it handed over.
    stream = Stream::init(timerQueue);
    PumpFixture::SetUp();
  }

  static NSDataRef numbered(std::uint32_t n) {
    auto data = NSData::dataWithLength(1000);
    std::memcpy(data->mutableBytes(), &n, sizeof n);
    return data;
  }

  // Frames arrive at `arrivals` (since the start, ascending); runs `until`.
  Seen run(std::vector<std::uint64_t> arrivals, std::uint64_t until) {
    setFlags(true, false, true);
    Seen seen;
    seen.arrivals = std::move(arrivals);
    std::vector<std::weak_ptr<const NSData>> sent;
    const std::uint64_t start = clock.now();
    stream->startServingFrames();
    os::LogCapture log;
    std::uint64_t at = 0;
    std::size_t next = 0;
    const auto tickLine = "DrexVideoData: In FillFrame socket  conneted";
    for (;;) {
      dispatch_sync(timerQueue, [] {});
      const std::size_t ran = log.count(tickLine);
      log.clear();
      std::vector<std::optional<std::uint32_t>> shown;
      while (auto sample = take()) {
        const auto pixels = pixelsOf(sample.get());
        std::uint32_t n = 0;
        std::memcpy(&n, pixels.data(), sizeof n);
        shown.emplace_back(n);
      }
      EXPECT_LE(shown.size(), ran) << "at " << at;
      for (std::size_t i = 0; i < ran; ++i) {
        seen.ticks.push_back({at, i < shown.size() ? shown[i] : std::nullopt});
      }
      if (at >= until) break;
      std::uint64_t to = std::min(at + kStep, until);
      if (next < seen.arrivals.size()) to = std::min(to, seen.arrivals[next]);
      clock.advance(std::chrono::nanoseconds(to - at));
      at = to;
      EXPECT_EQ(clock.now(), start + at);
      while (next < seen.arrivals.size() && seen.arrivals[next] == at) {
        auto payload = numbered(static_cast<std::uint32_t>(next++));
        sent.push_back(payload);
        link->mDataQueueObj.enqueue(std::move(payload));
      }
      seen.held = std::max<std::size_t>(seen.held, std::count_if(sent.begin(), sent.end(),
                                                                 [](const auto& p) { return !p.expired(); }));
      sent.erase(std::remove_if(sent.begin(), sent.end(), [](const auto& p) { return p.expired(); }), sent.end());
    }
    stream->stopServingFrames();
    return seen;
  }

  const dispatch_queue_t timerQueue = dispatch_queue_create("test.tick", DISPATCH_QUEUE_SERIAL);
};

// Frames one per `period` from `first`, for `seconds`, each late by `late(n)`.
std::vector<std::uint64_t> sender(std::uint64_t first, double period, double seconds,
                                  const std::function<std::uint64_t(std::size_t)>& late = {}) {
  std::vector<std::uint64_t> arrivals;
  for (std::size_t n = 0; static_cast<double>(n) * period < seconds * 1e9; ++n) {
    arrivals.push_back(first + static_cast<std::uint64_t>(static_cast<double>(n) * period) + (late ? late(n) : 0));
  }
  std::sort(arrivals.begin(), arrivals.end());
  return arrivals;
}

struct Pattern {
  const char* name;
  std::vector<std::uint64_t> arrivals;
  std::uint64_t until;
  bool everyFrameOnce;   // from the settling on, every frame is shown, once
  bool everyTickLive;    // from the settling on, every tick shows a frame
  std::uint64_t maxAge;  // of a frame when shown, from the settling on (0: not checked)
};

constexpr std::uint64_t kSettle = 500 * kMs;
constexpr std::uint64_t kFresh = TickPhase::kMargin + TickPhase::kDeadBand + kStep;

std::vector<Pattern> patterns() {
  std::mt19937 random(5);
  std::uniform_int_distribution<std::uint64_t> small(0, 300'000);
  std::vector<std::uint64_t> jitter(200);
  for (std::size_t n = 0; n < jitter.size(); ++n) jitter[n] = n % 7 == 3 ? 3 * kMs : small(random);
  return {
      {"steady30fps", sender(11 * kMs, kT, 2), 2'000 * kMs, true, true, kFresh},
      {"steady30fpsJustAfterATick", sender(kMs, kT, 2), 2'000 * kMs, true, true, kFresh},
      {"sender60fps", sender(5 * kMs, kT / 2.0, 2), 2'000 * kMs, false, true, kFresh},
      // Now and then 3 ms late, past the margin: that tick waits for it.
      {"jittered30fps", sender(7 * kMs, kT, 3, [&](std::size_t n) { return jitter[n]; }), 3'000 * kMs, true, false,
       TickPhase::kMaxPostpones * TickPhase::kPostponeBy + kStep},
      // Twice the tick rate, now and then one 3 ms late: a tick whose frame
      // is late finds only the one before it waiting (16 ms older) and waits
      // for its own.
      {"jittered60fps", sender(5 * kMs, kT / 2.0, 3, [&](std::size_t n) { return jitter[n]; }), 3'000 * kMs, false,
       true, TickPhase::kMaxPostpones * TickPhase::kPostponeBy + kStep},
      {"sender15fps", sender(9 * kMs, 2.0 * kT, 2), 2'000 * kMs, true, false, kFresh},
      // 600 payloads a second: each tick shows the newest, none is blank.
      {"flood600PerSecond", sender(0, 1e9 / 600, 1), 1'000 * kMs, false, true, 1'000'000'000 / 600 + kStep},
  };
}

class SenderPatterns : public AlignedTick, public ::testing::WithParamInterface<Pattern> {};

TEST_P(SenderPatterns, ShowTheNewestFrameOfEachTickInOrderWithoutBursts) {
  const Pattern& p = GetParam();
  const Seen seen = run(p.arrivals, p.until);
  ASSERT_GT(seen.ticks.size(), 25u);
  // No two ticks in a burst: the grid moves by kMaxStep at most, and a tick
  // put off comes at least half an interval before the next.
  for (std::size_t i = 1; i < seen.ticks.size(); ++i) {
    ASSERT_GE(seen.ticks[i].at - seen.ticks[i - 1].at, kT / 2) << "tick " << i;
  }
  std::optional<std::uint32_t> last;
  std::vector<std::uint32_t> settled;
  for (const Tick& tick : seen.ticks) {
    if (tick.frame) {
      // Never one older than a frame already shown, never one twice.
      if (last) {
        ASSERT_GT(*tick.frame, *last) << "at " << tick.at;
      }
      last = tick.frame;
      ASSERT_GE(tick.at, seen.arrivals[*tick.frame]);
    }
    if (tick.at < kSettle) continue;
    if (p.everyTickLive) {
      EXPECT_TRUE(tick.frame) << "a blank tick at " << tick.at;
    }
    if (!tick.frame) continue;
    settled.push_back(*tick.frame);
    // The newest frame that had come by then.
    const auto newest =
        std::upper_bound(seen.arrivals.begin(), seen.arrivals.end(), tick.at) - seen.arrivals.begin() - 1;
    EXPECT_EQ(*tick.frame, static_cast<std::uint32_t>(newest)) << "at " << tick.at;
    if (p.maxAge) {
      EXPECT_LE(tick.at - seen.arrivals[*tick.frame], p.maxAge) << "at " << tick.at;
    }
  }
  ASSERT_FALSE(settled.empty());
  if (p.everyFrameOnce) {
    // Every frame from the first shown after the settling on, up to those
    // too near the end of the run to have had their tick.
    for (auto n = settled.front(); n < seen.arrivals.size() && seen.arrivals[n] + kT + p.maxAge < p.until; ++n) {
      EXPECT_TRUE(std::binary_search(settled.begin(), settled.end(), n)) << "frame " << n << " never shown";
    }
  }
  EXPECT_LE(seen.held, 9u);
}

INSTANTIATE_TEST_SUITE_P(Senders, SenderPatterns, ::testing::ValuesIn(patterns()),
                         [](const auto& info) { return std::string(info.param.name); });

// 30 ticks in each second from the settling on, whatever the sender's rate.
TEST_F(AlignedTick, ASixtyFpsSenderGetsThirtyLiveFramesASecond) {
  const Seen seen = run(sender(5 * kMs, kT / 2.0, 2.5), 2'500 * kMs);
  for (std::uint64_t second : {1u, 2u}) {
    const auto live = std::count_if(seen.ticks.begin(), seen.ticks.end(), [&](const Tick& t) {
      return t.frame && t.at >= (second - 1) * 1'000 * kMs + kSettle && t.at < second * 1'000 * kMs + kSettle;
    });
    EXPECT_EQ(live, 30) << "second " << second;
  }
}

// Once the sender stops, and with no sender at all, the ticks keep the fixed
// grid of the timer: a put-off tick or two right after the last frame, then
// an interval apart.
TEST_F(AlignedTick, WithoutPayloadsTheGridStaysFixed) {
  for (bool stops : {false, true}) {
    SCOPED_TRACE(stops ? "a sender that stops" : "no sender");
    const Seen seen = run(stops ? sender(11 * kMs, kT, 1) : std::vector<std::uint64_t>{}, 2'000 * kMs);
    const std::uint64_t quiet = stops ? seen.arrivals.back() + 2 * kT : 0;
    std::vector<std::uint64_t> after;
    for (const Tick& tick : seen.ticks) {
      if (tick.at <= quiet) continue;
      EXPECT_FALSE(tick.frame);
      after.push_back(tick.at);
    }
    ASSERT_GT(after.size(), 25u);
    for (std::size_t i = 1; i < after.size(); ++i) {
      // Seen at the end of its step: the interval, give or take one step.
      EXPECT_NEAR(static_cast<double>(after[i] - after[i - 1]), static_cast<double>(kT), kStep) << "tick " << i;
    }
    if (!stops) {
      // The timer's own grid from its making: start + n * interval.
      for (std::size_t i = 0; i < after.size(); ++i) {
        const std::uint64_t offset = after[i] % kT;
        EXPECT_TRUE(offset <= kStep || kT - offset <= kStep) << "tick " << i << " at " << after[i];
      }
    }
  }
}

// Free-running (alignment off) the grid never moves, and a faster sender
// still gets the newest frame at each tick, in order.
// A 60 fps sender: once the frame selection has seen the last few ticks find
// two payloads each, every tick shows the newest.
TEST_F(AlignedTick, AlignmentOffKeepsTheGridAndShowsAFastSendersNewestOnceSeen) {
  stream->alignTickPhase = false;
  const Seen seen = run(sender(5 * kMs, kT / 2.0, 1), 1'000 * kMs);
  std::optional<std::uint32_t> last;
  std::size_t framesShown = 0;
  for (const Tick& tick : seen.ticks) {
    const std::uint64_t offset = tick.at % kT;
    EXPECT_TRUE(offset <= kStep || kT - offset <= kStep) << "at " << tick.at;
    if (!tick.frame) continue;
    if (last) {
      EXPECT_GT(*tick.frame, *last);
    }
    last = tick.frame;
    if (++framesShown <= FrameSelection::kWindow) continue;
    const auto newest =
        std::upper_bound(seen.arrivals.begin(), seen.arrivals.end(), tick.at) - seen.arrivals.begin() - 1;
    EXPECT_EQ(*tick.frame, static_cast<std::uint32_t>(newest));
  }
  EXPECT_GT(framesShown, FrameSelection::kWindow + 10);
}

}  // namespace
