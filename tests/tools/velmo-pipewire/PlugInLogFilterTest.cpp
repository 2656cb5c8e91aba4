#include "tools/velmo-pipewire/PlugInLogFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmo::pipewire::LogLineFilter;
using Lines = std::vector<std::string>;

constexpr std::uint64_t kSecond = 1'000'000'000;
const std::string kPrefix = "2027-01-04 17:25:12.130 velmo-pipewire[2321:2391] ";

TEST(LogLineFilter, APlugInsPerFrameLinesGetThroughAFewTimesAMinuteWithACountOfTheRest) {
  LogLineFilter filter;
  Lines written;
  // Two minutes of a line a frame at 30 frames a second.
  for (int frame = 0; frame < 2 * 60 * 30; ++frame) {
    const auto now = static_cast<std::uint64_t>(frame) * kSecond / 30;
    for (auto& line : filter.pass(kPrefix + "DrexVideoData: didReadData length " + std::to_string(frame), now)) {
      written.push_back(line);
    }
  }
  // Each minute's burst, and before the second minute's first line the count
  // of the first minute's others.
  ASSERT_EQ(written.size(), 2 * LogLineFilter::kBurst + 1);
  EXPECT_EQ(written[0], kPrefix + "DrexVideoData: didReadData length 0");
  EXPECT_EQ(written[LogLineFilter::kBurst], kPrefix + "DrexVideoData: didReadData (" +
                                                std::to_string(60 * 30 - LogLineFilter::kBurst) + " more held back)");
  EXPECT_EQ(written[LogLineFilter::kBurst + 1], kPrefix + "DrexVideoData: didReadData length 1800");
  const Lines rest = filter.drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0],
            "DrexVideoData: didReadData (" + std::to_string(60 * 30 - LogLineFilter::kBurst) + " more held back)");
  EXPECT_TRUE(filter.drain().empty());
}

TEST(LogLineFilter, EachKindIsLimitedOnItsOwnAndOtherLinesPassAsTheyAre) {
  LogLineFilter filter;
  int busy = 0, rare = 0;
  for (int i = 0; i < 100; ++i) {
    busy += static_cast<int>(filter
                                 .pass(kPrefix + "DrexVideo: HardwarePlugIn_ObjectGetPropertyData Stream(258)",
                                       static_cast<std::uint64_t>(i))
                                 .size());
  }
  rare += static_cast<int>(filter.pass(kPrefix + "DrexVideo: PlugInMain ", 200).size());
  EXPECT_EQ(busy, static_cast<int>(LogLineFilter::kBurst));
  EXPECT_EQ(rare, 1);
  // Not NSLog's shape: the program's own lines, a sanitizer's, a partial stamp.
  for (const std::string& line : {std::string("velmo-pipewire: connected to PipeWire"), std::string(""),
                                  std::string("==2321==ERROR: AddressSanitizer: heap-use-after-free"),
                                  std::string("2027-01-04 17:25 velmo-pipewire[1:1] short stamp")}) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(filter.pass(line, 300), Lines{line});
  }
}

}  // namespace

namespace {

// A second word that varies (a number, an address) makes no end of kinds:
// past the limit they share one, so the filter's own memory stays bounded.
TEST(LogLineFilter, LinesWhoseSecondWordVariesShareOneKindPastTheLimit) {
  LogLineFilter filter;
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    written += static_cast<int>(filter.pass(kPrefix + "DrexVideoData: (" + std::to_string(i) + " bytes)", 0).size());
  }
  EXPECT_EQ(written, static_cast<int>(LogLineFilter::kMaxKinds + LogLineFilter::kBurst));
}

}  // namespace
