/*
 * Holds one surface per slot and hands it out mapped for reading. keep() examines a received
 * descriptor and stores it with its identity and file size; mapped() checks a sample against that
 * record and maps the memory on first use.
 */
#include "platform/coremediaio/client/KeptSurfaces.h"

#include <sys/stat.h>

namespace cmio {

bool KeptSurfaces::keep(std::uint32_t slot, UniqueFd fd, std::string* why) {
  if (slot >= slots_.size()) {
    *why = "surface slot " + std::to_string(slot) + " does not exist";
    return false;
  }
  Kept& kept = slots_[slot];
  // Emptied before the new descriptor is examined, so after a failure mapped() refuses the slot
  // instead of showing the former surface.
  kept = Kept{};
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_size < 0) {
    *why = "the surface sent into slot " + std::to_string(slot) + " cannot be examined";
    return false;
  }
  kept.identity = SurfaceIdentity{status.st_dev, status.st_ino};
  kept.fileSize = static_cast<std::size_t>(status.st_size);
  kept.fd = std::move(fd);
  return true;
}

const KeptSurfaces::Kept* KeptSurfaces::mapped(std::uint32_t slot, std::size_t size, std::string* why) {
  if (slot >= slots_.size() || !slots_[slot].fd) {
    *why = "a sample in surface slot " + std::to_string(slot) + ", which holds no surface";
    return nullptr;
  }
  Kept& kept = slots_[slot];
  // Reading a mapping past the end of its file would raise SIGBUS.
  if (size == 0 || size > kept.fileSize) {
    *why = "a sample of " + std::to_string(size) + " bytes in a surface of " + std::to_string(kept.fileSize);
    return nullptr;
  }
  // A mapping made for 1000 bytes also serves 800, but a sample of 4000 replaces it with a larger
  // one.
  if (!kept.mapping || kept.mapping->size < size) {
    kept.mapping = SurfaceMappingCache::mapNew(kept.fd.get(), size, kept.identity.device, kept.identity.inode);
    if (!kept.mapping) {
      *why = "the surface in slot " + std::to_string(slot) + " cannot be mapped (unsealed or out of memory)";
      return nullptr;
    }
  }
  return &kept;
}

void KeptSurfaces::clear() {
  for (Kept& kept : slots_) kept = Kept{};
}

std::size_t KeptSurfaces::count() const {
  std::size_t n = 0;
  for (const Kept& kept : slots_) n += kept.fd ? 1 : 0;
  return n;
}

}  // namespace cmio
