/*
 * Renders the colour bars once and serves every frame from that memory. The constructor fills the
 * black head and a canvas one period taller than the visible body; body() then picks a window
 * whose start moves down with the frame index, and render() joins head and window into an owned
 * copy. The buffers do not change after construction, and body()'s span is valid only while the
 * pattern lives.
 */
#include "tools/velmo-sender/TestPattern.h"

#include <cstring>

#include "tools/camera-client/FrameStamp.h"

namespace velmo::sender {
namespace {

struct YCbCr {
  std::uint8_t y, cb, cr;
};

// BT.601 video-range 75 % bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr YCbCr kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                            {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// The header writes the reserved height as a plain 16, so this stops the build if the stamp's
// height changes.
static_assert(TestPattern::kBodyRows == TestPattern::kHeight - camera::FrameStamp::kReservedRows);

}  // namespace

TestPattern::TestPattern()
    : head_(kBytesPerRow * camera::FrameStamp::kReservedRows), canvas_(kBytesPerRow * (kBodyRows + kPeriodRows)) {
  // Four bytes hold two pixels as Cb, Y, Cr, Y; 128 is neutral chroma and 16 is video-range black.
  for (std::size_t i = 0; i < head_.size(); i += 4) {
    head_[i] = 128;
    head_[i + 1] = 16;
    head_[i + 2] = 128;
    head_[i + 3] = 16;
  }
  constexpr int kBarWidth = kPeriodRows / 8;
  for (int row = 0; row < kBodyRows + kPeriodRows; ++row) {
    std::uint8_t* out = canvas_.data() + kBytesPerRow * static_cast<std::size_t>(row);
    for (int x = 0; x < kWidth; x += 2) {
      // Column and row add up, so going down one row shifts the bars one pixel left, which makes
      // the diagonal.
      const int t0 = (x + row) % kPeriodRows;
      const int t1 = (x + 1 + row) % kPeriodRows;
      const YCbCr& a = kBars[t0 / kBarWidth];
      const YCbCr& b = kBars[t1 / kBarWidth];
      // A soft luma ramp inside each bar makes the motion visible on flat colours.
      const int rampA = (t0 % kBarWidth) / 16;
      const int rampB = (t1 % kBarWidth) / 16;
      // Two pixels share one chroma pair, taken from the left one. At x = 158, row 1, t0 = 159 is
      // still white while t1 = 160 is yellow: the right pixel gets yellow's luma with white's
      // chroma.
      out[2 * x + 0] = a.cb;
      out[2 * x + 1] = static_cast<std::uint8_t>(a.y + rampA);
      out[2 * x + 2] = a.cr;
      out[2 * x + 3] = static_cast<std::uint8_t>(b.y + rampB);
    }
  }
}

std::span<const std::uint8_t> TestPattern::body(std::uint64_t frameIndex) const {
  // The remainder keeps the window inside the canvas: the largest offset is 1276 rows, and 1276 +
  // 704 stays below the 1984 rendered. Frame 320 gives offset 0 again, the same picture as frame
  // 0.
  const std::size_t offsetRows = static_cast<std::size_t>((frameIndex * kRowsPerFrame) % kPeriodRows);
  return std::span<const std::uint8_t>(canvas_).subspan(offsetRows * kBytesPerRow, kBytesPerRow * kBodyRows);
}

std::vector<std::uint8_t> TestPattern::render(std::uint64_t frameIndex) const {
  std::vector<std::uint8_t> frame(kBytesPerRow * kHeight);
  std::memcpy(frame.data(), head_.data(), head_.size());
  const auto rest = body(frameIndex);
  std::memcpy(frame.data() + head_.size(), rest.data(), rest.size());
  return frame;
}

}  // namespace velmo::sender
