#pragma once
// When the node should ask PipeWire for new buffers backed by the camera's
// own shared-memory surfaces, so that live frames cross without a copy.
//
// PipeWire fixes a buffer's memory when buffers are negotiated, while the
// camera hands each frame in whichever of its surfaces it reused last. The
// camera reuses a small set of surfaces, and which ones depends on how long
// the node holds them: while frames are copied (and released at once) it
// cycles through one or two, while they are handed over (and held until the
// consumer is done) through a few more. So a proposal covers every surface
// seen lately, not only those of the last frames. Once most recent live
// frames had to be copied and the set is small enough to cover, the node
// renegotiates its buffers over that set. Proposals are spaced apart, so a
// camera that keeps changing its surfaces costs copies, never a
// renegotiation per frame.
//
// Pure and single-threaded: the node calls it on its data thread.

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <deque>
#include <map>
#include <vector>

namespace velmo::pipewire {

struct SurfaceIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const SurfaceIdentity&) const = default;
};

class SurfaceAdoption {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kWindow = 60;       // live frames looked at
  static constexpr std::size_t kMinCopied = 30;    // of which copied, before a proposal pays
  static constexpr std::size_t kMaxSurfaces = 8;   // surfaces one negotiation may cover
  static constexpr std::chrono::seconds kSpacing{1};
  static constexpr std::chrono::seconds kMemory{10};  // how long a surface counts as in use

  // One live frame: its surface, and whether it had to be copied.
  void observe(SurfaceIdentity surface, bool copied, Clock::time_point now);
  // The surfaces to back buffers with, when a renegotiation pays now;
  // empty otherwise. A proposal starts a fresh window.
  std::vector<SurfaceIdentity> proposal(Clock::time_point now);

 private:
  struct Seen {
    SurfaceIdentity surface;
    bool copied;
  };
  std::deque<Seen> window_;
  std::map<SurfaceIdentity, Clock::time_point> lastSeen_;
  bool proposed_ = false;
  Clock::time_point lastProposal_{};
};

}  // namespace velmo::pipewire
