#pragma once
// The surfaces one camera client keeps (protocol::KeepSurfaces), slot by
// slot as the client holds them: a surface's descriptor goes to the client
// once, into a slot, and its later samples name only the slot. Each slot
// holds a duplicate of the surface's descriptor, so that the memory it
// names cannot be freed and its identity handed to another surface while
// the client may still hold it. A new surface takes a free slot, else the
// one used longest ago (the client lets go of what was there).
//
// Threads: the service's I/O thread only.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

#include "platform/coremediaio/SampleSubscriber.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/UniqueFd.h"

namespace cmio {

class SurfaceSlots {
 public:
  // The slot that holds this surface, if any; counts as a use.
  std::optional<std::uint32_t> find(const SurfaceIdentity& surface);
  // The slot a surface not held goes to: a free one, else the one used longest ago.
  std::uint32_t vacancy() const;
  // The client has been sent `surface` into `slot`; `pin` is a duplicate of
  // its descriptor. Without a pin the slot is left empty, so the surface's
  // descriptor is sent again next time.
  void fill(std::uint32_t slot, const SurfaceIdentity& surface, UniqueFd pin);
  // Everything let go, as when the client leaves.
  void clear();

  std::size_t held() const;

 private:
  struct Slot {
    SurfaceIdentity surface;
    UniqueFd pin;  // empty: a free slot
    std::uint64_t lastUse = 0;
  };
  std::array<Slot, protocol::kSurfaceSlots> slots_;
  std::uint64_t uses_ = 0;
};

}  // namespace cmio
