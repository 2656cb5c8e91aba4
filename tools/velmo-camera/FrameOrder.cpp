/*
 * Compares each stamp with the newest before recording it, then drops the smallest once the set
 * outgrows kRemembered, so memory stays bounded.
 */
#include "tools/velmo-camera/FrameOrder.h"

namespace velmo::camera {

FrameOrder::Verdict FrameOrder::judge(std::uint32_t frameCounter, std::uint64_t sendNanos) {
  const Stamp stamp{sendNanos, frameCounter};
  Verdict verdict;
  verdict.outOfOrder = newest_ && stamp < *newest_;
  verdict.repeated = !shown_.insert(stamp).second;
  if (!newest_ || *newest_ < stamp) newest_ = stamp;
  if (shown_.size() > kRemembered) shown_.erase(shown_.begin());
  return verdict;
}

}  // namespace velmo::camera
