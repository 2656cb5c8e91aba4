/*
 * Maps the service's surfaces read-only for the client and keeps recent mappings for reuse. map()
 * identifies a surface by the device and inode behind its descriptor, since the descriptor number
 * may differ for the same memory. A hit moves to the back of the deque, a miss goes through
 * mapNew(), and the front is dropped when the cache is full.
 */
#include "platform/coremediaio/client/SurfaceMappingCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace cmio {

SurfaceMappingCache::Mapping::~Mapping() {
  if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
}

std::shared_ptr<const SurfaceMappingCache::Mapping> SurfaceMappingCache::map(int fd, std::size_t size) {
  struct stat info {};
  if (fd < 0 || size == 0 || ::fstat(fd, &info) != 0 || info.st_size < 0 ||
      static_cast<std::size_t>(info.st_size) < size) {
    return nullptr;
  }
  for (auto it = mappings_.begin(); it != mappings_.end(); ++it) {
    const auto& kept = *it;
    // The kept mapping holds its memory open, so no other surface can have its identity.
    if (kept->device != info.st_dev || kept->inode != info.st_ino) continue;
    // A kept mapping of 4 MiB cannot serve a request for 6 MiB, so it leaves the cache and a
    // longer one is made below. Pictures that still share the old one keep it mapped.
    if (kept->size < size) {
      mappings_.erase(it);
      break;
    }
    // Copied first, because erase() destroys the element that `kept` refers to.
    auto found = kept;
    mappings_.erase(it);
    mappings_.push_back(found);
    return found;
  }
  auto mapping = mapNew(fd, size, info.st_dev, info.st_ino);
  if (!mapping) return nullptr;
  if (mappings_.size() >= kCapacity) mappings_.pop_front();
  mappings_.push_back(mapping);
  return mapping;
}

std::shared_ptr<const SurfaceMappingCache::Mapping> SurfaceMappingCache::mapNew(int fd, std::size_t size, dev_t device,
                                                                                ino_t inode) {
  // Memory that could shrink under a mapping would fault its reader.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  auto mapping = std::make_shared<Mapping>();
  mapping->data = static_cast<const std::uint8_t*>(data);
  mapping->size = size;
  mapping->device = device;
  mapping->inode = inode;
  return mapping;
}

}  // namespace cmio
