#include "common/FrameSelection.h"

#include <algorithm>
#include <numeric>

std::size_t FrameSelection::toDrop(std::size_t waiting, std::uint64_t arrived) {
  // The first tick after a reset knows only what waits.
  const std::uint64_t newArrivals = started_ && arrived >= lastArrived_ ? arrived - lastArrived_ : waiting;
  lastArrived_ = arrived;
  started_ = true;
  waiting_[next_] = waiting;
  arrivals_[next_] = newArrivals;
  next_ = (next_ + 1) % kWindow;
  ticks_ = std::min(ticks_ + 1, kWindow);
  if (waiting <= 1) return 0;

  std::size_t drop = waiting > kMaxWaiting ? waiting - kMaxWaiting : 0;
  if (ticks_ == kWindow) {
    const std::size_t standing = *std::min_element(waiting_.begin(), waiting_.end());
    if (standing >= 2) drop = std::max(drop, standing - 1);
    const std::uint64_t recent = std::accumulate(arrivals_.begin(), arrivals_.end(), std::uint64_t{0});
    if (2 * recent > 3 * kWindow) drop = waiting - 1;
  }
  drop = std::min(drop, waiting - 1);
  // What the last ticks found shrinks with the drop, so that one standing
  // excess is not dropped twice.
  for (auto& found : waiting_) found = found > drop ? found - drop : 0;
  return drop;
}

void FrameSelection::reset() {
  waiting_.fill(0);
  arrivals_.fill(0);
  next_ = 0;
  ticks_ = 0;
  lastArrived_ = 0;
  started_ = false;
}
