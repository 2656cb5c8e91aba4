/*
 * Turns a running record of live frames into an occasional list of surfaces worth backing buffers
 * with. Each frame goes in through observe(), and proposal() judges the last 60 of them. A call
 * that returns empty leaves the window as it is, so the next frame can tip the decision.
 */
#include "tools/velmo-pipewire/SurfaceAdoption.h"

#include <algorithm>

namespace velmo::pipewire {

void SurfaceAdoption::observe(SurfaceIdentity surface, bool copied, Clock::time_point now) {
  window_.push_back({surface, copied});
  if (window_.size() > kWindow) window_.pop_front();
  lastSeen_[surface] = now;
}

std::vector<SurfaceIdentity> SurfaceAdoption::proposal(Clock::time_point now) {
  if (window_.size() < kWindow) return {};
  if (proposed_ && now - lastProposal_ < kSpacing) return {};
  const auto copied = std::count_if(window_.begin(), window_.end(), [](const Seen& s) { return s.copied; });
  if (static_cast<std::size_t>(copied) < kMinCopied) return {};
  // Surfaces unseen for more than ten seconds are forgotten here. erase() returns the next entry,
  // so the loop does not step on from a removed one.
  for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
    it = now - it->second > kMemory ? lastSeen_.erase(it) : std::next(it);
  }
  std::vector<SurfaceIdentity> window;
  for (const auto& seen : window_) window.push_back(seen.surface);
  // The order serves both unique(), which drops only adjacent duplicates, and the binary search
  // below.
  std::sort(window.begin(), window.end());
  window.erase(std::unique(window.begin(), window.end()), window.end());
  // Too many surfaces of late to cover: copying is what remains.
  if (window.size() > kMaxSurfaces) return {};
  // Then the others seen lately, most recent first, as far as they fit.
  std::vector<std::pair<Clock::time_point, SurfaceIdentity>> others;
  for (const auto& [surface, when] : lastSeen_) {
    if (!std::binary_search(window.begin(), window.end(), surface)) others.emplace_back(when, surface);
  }
  std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SurfaceIdentity> surfaces = window;
  for (const auto& [when, surface] : others) {
    if (surfaces.size() >= kMaxSurfaces) break;
    surfaces.push_back(surface);
  }
  proposed_ = true;
  lastProposal_ = now;
  // Sixty new frames must now be observed before the next proposal.
  window_.clear();
  return surfaces;
}

}  // namespace velmo::pipewire
