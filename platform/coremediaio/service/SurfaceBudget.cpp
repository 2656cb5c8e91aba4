#include "platform/coremediaio/service/SurfaceBudget.h"

namespace cmio {

const void* SurfaceBudget::surfaceOf(const OutgoingSample& sample) {
  // A held sample keeps its pixel buffer, so the key names one surface for
  // as long as it is charged.
  return sample.pixelBuffer ? static_cast<const void*>(sample.pixelBuffer.get()) : &sample;
}

bool SurfaceBudget::fits(const OutgoingSample& sample) const {
  if (surfaces_.contains(surfaceOf(sample))) return true;
  return bytes_ + static_cast<std::size_t>(sample.sample.dataSize) <= capacity_;
}

void SurfaceBudget::charge(const OutgoingSample& sample) {
  auto [at, added] = surfaces_.try_emplace(surfaceOf(sample));
  if (added) {
    at->second.bytes = static_cast<std::size_t>(sample.sample.dataSize);
    bytes_ += at->second.bytes;
  }
  ++at->second.holdings;
}

void SurfaceBudget::release(const OutgoingSample& sample) {
  const auto at = surfaces_.find(surfaceOf(sample));
  if (at == surfaces_.end()) return;
  if (--at->second.holdings > 0) return;
  bytes_ -= at->second.bytes;
  surfaces_.erase(at);
}

}  // namespace cmio
