#include "plugin/Stream/PayloadsPerTick.h"

#include <algorithm>

void PayloadsPerTick::tickFound(std::int32_t waiting) {
  found_[next_] = waiting;
  next_ = (next_ + 1) % kSteadyTicks;
  count_ = std::min(count_ + 1, kSteadyTicks);
}

void PayloadsPerTick::clear() {
  next_ = 0;
  count_ = 0;
}

bool PayloadsPerTick::isShort(std::int32_t waiting) const {
  if (count_ < kSteadyTicks || waiting < 1) return false;
  const std::int32_t steady = found_[0];
  if (steady < 2 || std::any_of(found_.begin(), found_.end(), [&](std::int32_t n) { return n != steady; }))
    return false;
  return waiting < steady;
}
