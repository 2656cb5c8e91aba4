#pragma once
// The text lines of the status cards, laid out once and kept: a card drawn
// again draws the very line it drew before instead of shaping its text anew
// (font, attributes, glyphs, kerning). Holds up to a number of lines, the
// least recently used going first. Any thread.

#include <cstddef>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "platform/graphics/CGGeometry.h"
#include "platform/graphics/CTLine.h"

class CardLines {
 public:
  explicit CardLines(std::size_t kept) : capacity_(kept) {}

  // `text` in opaque white Arial at `size` points.
  cf::Ref<CTLineRef> line(const std::string& text, CGFloat size) EXCLUDES(lock_);

  // Lets go of every line kept.
  void clear() EXCLUDES(lock_);

  // Lines laid out so far (not found among those kept).
  std::size_t layouts() const EXCLUDES(lock_);

 private:
  struct Kept {
    std::string text;
    CGFloat size;
    cf::Ref<CTLineRef> line;
  };

  const std::size_t capacity_;
  mutable velmo::Mutex lock_;
  std::vector<Kept> kept_ GUARDED_BY(lock_);  // most recently used last
  std::size_t layouts_ GUARDED_BY(lock_) = 0;
};
