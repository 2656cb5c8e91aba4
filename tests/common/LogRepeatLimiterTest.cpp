/*
 * Checks the limiter with made-up times in nanoseconds, so windows open and close without waiting.
 * Each line goes through admit(), whose verdict says whether to write it and how many earlier
 * lines to report as held back. The tests fix where a window begins and ends, and that a held-back
 * line is reported once, by a later verdict or by takeHeldBack().
 */
#include "common/LogRepeatLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmo::LogRepeatLimiter;
constexpr std::uint64_t kSecond = 1'000'000'000;

// What a caller writes for `lines` lines at `now`: the count lines and the
// lines themselves, in order ("held N" / "line").
std::vector<std::string> write(LogRepeatLimiter& limiter, std::uint64_t now, int lines) {
  std::vector<std::string> out;
  for (int i = 0; i < lines; ++i) {
    const auto verdict = limiter.admit(now);
    // The count goes first because it stands for lines that came before this one.
    if (verdict.heldBack) out.push_back("held " + std::to_string(verdict.heldBack));
    if (verdict.write) out.push_back("line");
  }
  return out;
}

TEST(LogRepeatLimiter, WritesTheBurstThenCountsTheRestUntilTheNextWindow) {
  LogRepeatLimiter limiter("kind", kSecond, 3);
  EXPECT_EQ(write(limiter, 5 * kSecond, 10), (std::vector<std::string>{"line", "line", "line"}));
  // Seven of the ten lines above were held back; these two, one nanosecond before the window ends,
  // make nine.
  EXPECT_EQ(write(limiter, 5 * kSecond + kSecond - 1, 2), std::vector<std::string>{}) << "still the same window";
  // The first line of the next window comes after the count of the nine held back.
  EXPECT_EQ(write(limiter, 6 * kSecond, 4), (std::vector<std::string>{"held 9", "line", "line", "line"}));
  // Four lines against a burst of three leave one held back; taking it sets the count to zero, so
  // the next window opens without a count line.
  EXPECT_EQ(limiter.takeHeldBack(), 1u);
  EXPECT_EQ(limiter.takeHeldBack(), 0u);
  EXPECT_EQ(write(limiter, 7 * kSecond, 1), std::vector<std::string>{"line"}) << "the count was taken";
}

TEST(LogRepeatLimiter, LinesAtAnOrdinaryRateAreAllWritten) {
  LogRepeatLimiter limiter("kind");
  int written = 0;
  // 60 a second for ten seconds, each line in its own moment.
  for (std::uint64_t i = 0; i < 600; ++i) {
    const auto verdict = limiter.admit(i * kSecond / 60);
    EXPECT_EQ(verdict.heldBack, 0u);
    written += verdict.write;
  }
  EXPECT_EQ(written, 600);
}

TEST(LogRepeatLimiter, AFloodCostsTheBurstAndOneCountAWindow) {
  LogRepeatLimiter limiter("kind");
  std::size_t lines = 0;
  std::uint64_t counted = 0;
  // 18,000 a second for five seconds.
  for (std::uint64_t i = 0; i < 90'000; ++i) {
    const auto verdict = limiter.admit(i * kSecond / 18'000);
    lines += verdict.write + (verdict.heldBack ? 1 : 0);
    // heldBack covers earlier lines and write this one, so no line is counted twice; those still
    // held at the end come from takeHeldBack().
    counted += verdict.heldBack + verdict.write;
  }
  counted += limiter.takeHeldBack();
  // The last line comes just before five seconds, so the bound allows five windows, each with its
  // burst and one count line.
  EXPECT_LE(lines, 5 * (LogRepeatLimiter::kDefaultBurst + 1));
  EXPECT_EQ(counted, 90'000u) << "every line written or counted";
}

TEST(LogRepeatLimiter, AClockThatGoesBackStartsAWindow) {
  LogRepeatLimiter limiter("kind", kSecond, 1);
  EXPECT_EQ(write(limiter, 10 * kSecond, 2), std::vector<std::string>{"line"});
  // The times are unsigned, so 2 s less 10 s would wrap; the earlier time must open a window and
  // still report the line held at 10 s.
  EXPECT_EQ(write(limiter, 2 * kSecond, 1), (std::vector<std::string>{"held 1", "line"}));
}

TEST(LogRepeatLimiter, ARestartLetsAFreshBurstThroughAtOnceAndKeepsTheCount) {
  LogRepeatLimiter limiter("kind", 60 * kSecond, 2);
  EXPECT_EQ(write(limiter, 5 * kSecond, 5), (std::vector<std::string>{"line", "line"}));
  // Without the restart the window from 5 s would last until 65 s and hold back the lines at 6 s.
  limiter.restart(6 * kSecond);
  EXPECT_EQ(write(limiter, 6 * kSecond, 3), (std::vector<std::string>{"held 3", "line", "line"}));
  // The window runs from the restart.
  EXPECT_EQ(write(limiter, 6 * kSecond + 60 * kSecond - 1, 1), std::vector<std::string>{});
  // Two are held by now: the third line at 6 s and the one just before 66 s. A window still
  // counted from 5 s would have let that one through.
  EXPECT_EQ(write(limiter, 6 * kSecond + 60 * kSecond, 1), (std::vector<std::string>{"held 2", "line"}));
}

TEST(LogRepeatLimiter, TheCountLineNamesTheKind) {
  LogRepeatLimiter limiter("DrexVideo: read data");
  EXPECT_EQ(limiter.heldBackLine(17999), "DrexVideo: read data (17999 more held back)");
}

TEST(LogRepeatLimiter, LinesFromSeveralThreadsAreEachWrittenOrCounted) {
  LogRepeatLimiter limiter("kind", kSecond, 50);
  std::atomic<std::uint64_t> seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) {
        // One shared time keeps all threads in the same window, so they compete for the same burst
        // and count.
        const auto verdict = limiter.admit(kSecond);
        seen += verdict.heldBack + verdict.write;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Read after the joins, when no admit() can still add to the count; the sum holds however the
  // threads interleaved.
  EXPECT_EQ(seen + limiter.takeHeldBack(), 40'000u);
}

}  // namespace
