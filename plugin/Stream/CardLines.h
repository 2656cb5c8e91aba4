#pragma once
// The text lines of the status cards, laid out and rendered once and kept: a
// card drawn again copies the rows its line rendered before instead of
// shaping the text anew and blending its glyphs. A line is rendered in white
// over the cards' opaque black, full width, so its rows are byte for byte
// what drawing it onto a black card gives. A line too long for the card at
// its size is set smaller, just enough to end kRightMargin inside the card's
// right edge. Holds up to a number of lines, the least recently used going
// first. Any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "platform/graphics/CGGeometry.h"
#include "platform/graphics/CTLine.h"
#include "platform/os/BlockAllocator.h"

class CardLines {
 public:
  static constexpr std::size_t kWidth = 1280;
  static constexpr std::size_t kHeight = 720;
  // Room a line keeps free at the card's right edge.
  static constexpr CGFloat kRightMargin = 32;

  // Rows `top` to `top + rows` (from the top) of a kWidth x kHeight '32ARGB'
  // card holding one line and black elsewhere, tightly packed. A line's rows
  // come to a megabyte or more, made by whichever worker thread ticks first
  // after a start and let go at the stop: from malloc they would stay
  // resident in that thread's arena, and over many starts in every worker's.
  // The allocator maps them and gives them back (os::BlockAllocator).
  struct Rendered {
    std::size_t top = 0, rows = 0;
    os::BlockAllocator::Block pixels;  // rows * kWidth * 4 bytes
  };

  explicit CardLines(std::size_t kept) : capacity_(kept) {}

  // `text` in opaque white Arial at fittingSize(text, size, x), its baseline
  // origin at (x, baseline) from the bottom left; null when no font draws it.
  std::shared_ptr<const Rendered> line(const std::string& text, CGFloat size, CGFloat x, CGFloat baseline)
      EXCLUDES(lock_);

  // Lets go of every line kept.
  void clear() EXCLUDES(lock_);

  // Lines laid out so far (not found among those kept).
  std::size_t layouts() const EXCLUDES(lock_);

  // `text` as a line of opaque white Arial at `size` points, laid out anew.
  static cf::Ref<CTLineRef> layOut(const std::string& text, CGFloat size);
  // The same at fittingSize(text, size, x).
  static cf::Ref<CTLineRef> layOutFitting(const std::string& text, CGFloat size, CGFloat x);
  // `size` when `text` starting at x ends at least kRightMargin inside the
  // card's right edge; otherwise the largest whole point size below it at
  // which it does. `size` also when no font draws it, or x leaves no room.
  static CGFloat fittingSize(const std::string& text, CGFloat size, CGFloat x);

 private:
  struct Kept {
    std::string text;
    CGFloat size, x, baseline;
    std::shared_ptr<const Rendered> rendered;
  };

  const std::size_t capacity_;
  mutable velmo::Mutex lock_;
  std::vector<Kept> kept_ GUARDED_BY(lock_);  // most recently used last
  std::size_t layouts_ GUARDED_BY(lock_) = 0;
};
