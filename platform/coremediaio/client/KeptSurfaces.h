#pragma once
// The surfaces a camera client keeps for the service (protocol::KeepSurfaces),
// slot by slot as the service filled them on this connection: each one's
// descriptor, identity and read-only mapping, made when the surface arrives
// and kept while it stays in its slot. A sample in a kept surface then costs
// no system call here. A surface replaced in its slot is let go; pictures
// still over it keep their own share of the mapping.
//
// Threads: the client's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/coremediaio/client/SurfaceMappingCache.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/SurfaceIdentity.h"
#include "platform/coremediaio/wire/UniqueFd.h"

namespace cmio {

class KeptSurfaces {
 public:
  struct Kept {
    UniqueFd fd;
    SurfaceIdentity identity;
    std::size_t fileSize = 0;
    std::shared_ptr<const SurfaceMappingCache::Mapping> mapping;  // made on first use
  };

  // Puts a received surface into `slot`, letting go of what was there.
  // False, with the reason, when it is no surface a picture can lie in (a
  // file that cannot be examined); the slot is then empty.
  bool keep(std::uint32_t slot, UniqueFd fd, std::string* why);
  // The kept surface of `slot` mapped for `size` bytes. nullptr, with the
  // reason, when the slot is empty or the surface cannot hold or map them.
  const Kept* mapped(std::uint32_t slot, std::size_t size, std::string* why);
  void clear();
  std::size_t count() const;

 private:
  std::array<Kept, protocol::kSurfaceSlots> slots_;
};

}  // namespace cmio
