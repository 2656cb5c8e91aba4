/*
 * Maps surfaces to slots, replacing the least recently used: find and fill stamp a slot from one
 * rising counter, which vacancy compares.
 */
#include "platform/coremediaio/service/SurfaceSlots.h"

namespace cmio {

std::optional<std::uint32_t> SurfaceSlots::find(const SurfaceIdentity& surface) {
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    // A slot filled without a pin still carries an identity, so the pin must be tested too.
    if (slots_[i].pin && slots_[i].surface == surface) {
      slots_[i].lastUse = ++uses_;
      return i;
    }
  }
  return std::nullopt;
}

// Reserves nothing: the slot stays as it was until fill.
std::uint32_t SurfaceSlots::vacancy() const {
  std::uint32_t oldest = 0;
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].pin) return i;
    if (slots_[i].lastUse < slots_[oldest].lastUse) oldest = i;
  }
  return oldest;
}

void SurfaceSlots::fill(std::uint32_t slot, const SurfaceIdentity& surface, UniqueFd pin) {
  if (slot >= slots_.size()) return;
  Slot& s = slots_[slot];
  s.surface = surface;
  s.pin = std::move(pin);
  s.lastUse = ++uses_;
}

void SurfaceSlots::clear() {
  // uses_ runs on, so later stamps still rise.
  for (Slot& s : slots_) s = Slot{};
}

std::size_t SurfaceSlots::held() const {
  std::size_t n = 0;
  for (const Slot& s : slots_) n += s.pin ? 1 : 0;
  return n;
}

}  // namespace cmio
