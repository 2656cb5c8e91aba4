/*
 * Checks that a frame counter and send time written into the top rows of a 2vuy picture can be
 * read back, also after colour conversion or noise, and that pictures without an intact stamp give
 * nothing. Most tests encode into a black or patterned frame, perhaps alter it, then decode. The
 * last one checks that the test pattern keeps its reserved rows black and still.
 */
#include "tools/camera-client/FrameStamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tests/tools/velmo-sender/Convert.h"
#include "tools/velmo-sender/TestPattern.h"

namespace velmo::sender {
namespace {

constexpr std::size_t kFrameBytes = 2560 * 720;

std::vector<std::uint8_t> blackFrame() {
  std::vector<std::uint8_t> frame(kFrameBytes);
  // Bytes alternate between chroma and luma, so 128 then 16 is neutral chroma with video-range
  // black.
  for (std::size_t i = 0; i < frame.size(); i += 2) {
    frame[i] = 128;
    frame[i + 1] = 16;
  }
  return frame;
}

TEST(FrameStamp, RoundTripsThrough2vuy) {
  // The values cover all bits clear, all bits set and mixed ones. The all-zero stamp must still
  // decode as a stamp, not as a missing one.
  for (const camera::FrameStamp stamp :
       {camera::FrameStamp{0, 0}, camera::FrameStamp{1, 123456789},
        camera::FrameStamp{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint64_t>::max()},
        camera::FrameStamp{0xDEADBEEF, 0x0123456789ABCDEFULL}}) {
    auto frame = blackFrame();
    stamp.encode2vuy(frame);
    const auto decoded = camera::FrameStamp::decode2vuy(frame);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, stamp);
  }
}

TEST(FrameStamp, RoundTripsThroughBgraConversion) {
  TestPattern pattern;
  auto frame = pattern.render(17);
  const camera::FrameStamp stamp{4242, camera::FrameStamp::monotonicNanos()};
  stamp.encode2vuy(frame);
  const auto decoded = camera::FrameStamp::decodeBgra(test::toBgra(frame));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, stamp);
}

TEST(FrameStamp, SurvivesNoiseBelowTheThreshold) {
  auto frame = blackFrame();
  const camera::FrameStamp stamp{77, 987654321};
  stamp.encode2vuy(frame);
  std::mt19937 random(1);
  std::uniform_int_distribution<int> noise(-40, 40);
  // Starting at 1 and stepping by 2 disturbs luma only, here in the first eight rows of 2560
  // bytes. The sum is clamped, since black at 16 less 40 would otherwise wrap round to a bright
  // value.
  for (std::size_t i = 1; i < 2560 * 8; i += 2)
    frame[i] = static_cast<std::uint8_t>(std::clamp(frame[i] + noise(random), 0, 255));
  EXPECT_EQ(camera::FrameStamp::decode2vuy(frame), stamp);
}

TEST(FrameStamp, FrameWithoutStampDecodesToNothing) {
  EXPECT_FALSE(camera::FrameStamp::decode2vuy(blackFrame()).has_value());
  std::vector<std::uint8_t> white(kFrameBytes, 235);
  EXPECT_FALSE(camera::FrameStamp::decode2vuy(white).has_value());
  TestPattern pattern;
  EXPECT_FALSE(camera::FrameStamp::decode2vuy(pattern.render(3)).has_value());
  std::vector<std::uint8_t> random(kFrameBytes);
  // The fixed seed gives the same bytes on each run, so the outcome does not hang on chance.
  std::mt19937 generator(7);
  for (auto& byte : random) byte = static_cast<std::uint8_t>(generator());
  EXPECT_FALSE(camera::FrameStamp::decode2vuy(random).has_value());
}

TEST(FrameStamp, ACorruptedBitIsDetectedByTheChecksum) {
  auto frame = blackFrame();
  camera::FrameStamp{5, 6}.encode2vuy(frame);
  // Flip the block of bit 60 (inside the send time) to the other luma.
  for (int row = 0; row < 8; ++row) {
    // A bit's block is eight pixels wide, so bit 60 covers columns 480 to 487. The luma of column
    // 480 is byte 2 * 480 + 1 = 961 of its row.
    for (int x = 60 * 8; x < 61 * 8; ++x) {
      auto& y = frame[static_cast<std::size_t>(row) * 2560 + 2 * static_cast<std::size_t>(x) + 1];
      y = y == camera::FrameStamp::kLumaOne ? camera::FrameStamp::kLumaZero : camera::FrameStamp::kLumaOne;
    }
  }
  EXPECT_FALSE(camera::FrameStamp::decode2vuy(frame).has_value());
}

TEST(FrameStamp, TooSmallFramesAreRefused) {
  std::vector<std::uint8_t> small(100);
  EXPECT_FALSE(camera::FrameStamp::decode2vuy(small).has_value());
  EXPECT_FALSE(camera::FrameStamp::decodeBgra(small).has_value());
  camera::FrameStamp{1, 2}.encode2vuy(small);  // must not write out of bounds
  EXPECT_FALSE(camera::FrameStamp::decode2vuy(std::vector<std::uint8_t>(kFrameBytes), 640, 1280).has_value());
}

TEST(FrameStamp, EncodingTouchesOnlyTheStampRows) {
  TestPattern pattern;
  const auto original = pattern.render(9);
  auto stamped = original;
  camera::FrameStamp{1, 2}.encode2vuy(stamped);
  // A row is 1280 pixels of two bytes, 2560 in all. The comparison starts at the first byte below
  // the stamp.
  const std::size_t stampBytes = 2560 * camera::FrameStamp::kStampRows;
  EXPECT_TRUE(std::equal(original.begin() + stampBytes, original.end(), stamped.begin() + stampBytes));
  // Chroma in the stamp rows is neutral.
  for (std::size_t i = 0; i < stampBytes; i += 2) ASSERT_EQ(stamped[i], 128) << i;
}

TEST(TestPattern, MovesBelowTheStampRowsOnly) {
  TestPattern pattern;
  const auto a = pattern.render(0);
  const auto b = pattern.render(1);
  ASSERT_EQ(a.size(), kFrameBytes);
  const std::size_t reserved = 2560 * camera::FrameStamp::kReservedRows;
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + reserved, b.begin()));
  EXPECT_FALSE(std::equal(a.begin() + reserved, a.end(), b.begin() + reserved));
  // The reserved rows are black.
  for (std::size_t i = 0; i < reserved; i += 2) {
    ASSERT_EQ(a[i], 128);
    ASSERT_EQ(a[i + 1], 16);
  }
  // The pattern repeats after its period.
  const auto period = static_cast<std::uint64_t>(TestPattern::kPeriodRows / TestPattern::kRowsPerFrame);
  EXPECT_EQ(pattern.render(period + 5), pattern.render(5));
}

}  // namespace
}  // namespace velmo::sender
