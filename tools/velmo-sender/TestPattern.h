#pragma once
// The sender's moving test pattern: diagonal 75 % colour bars in '2vuy'
// 1280 x 720 that move one step per frame, rendered once. The top
// FrameStamp::kReservedRows rows stay black for the stamp; the moving part
// below is a window into a tall pre-rendered canvas, so each frame is one
// contiguous byte range and sending it needs no copy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmo::sender {

class TestPattern {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
  static constexpr std::size_t kBytesPerRow = 2 * kWidth;
  static constexpr int kBodyRows = kHeight - 16;  // below camera::FrameStamp::kReservedRows
  static constexpr int kPeriodRows = 1280;        // the pattern repeats after this many steps of one row
  static constexpr int kRowsPerFrame = 4;         // movement per frame

  TestPattern();

  // The black top rows (FrameStamp::kReservedRows rows), the same for every frame.
  std::span<const std::uint8_t> head() const { return head_; }
  // Rows kReservedRows..719 of frame `frameIndex`.
  std::span<const std::uint8_t> body(std::uint64_t frameIndex) const;
  // A whole frame (head, then body), for tests and files.
  std::vector<std::uint8_t> render(std::uint64_t frameIndex) const;

 private:
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> canvas_;  // kBodyRows + kPeriodRows rows
};

}  // namespace velmo::sender
