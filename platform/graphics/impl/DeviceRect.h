#pragma once
// A span of device pixels: columns [left, right) and memory rows [top,
// bottom), where memory row 0 is the first row of the bitmap's bytes (the top
// of the picture).

#include <algorithm>

namespace cg {

struct DeviceRect {
  long left = 0;
  long top = 0;
  long right = 0;
  long bottom = 0;

  bool empty() const { return right <= left || bottom <= top; }
  DeviceRect intersect(const DeviceRect& o) const {
    return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
  }
  bool operator==(const DeviceRect&) const = default;
};

}  // namespace cg
