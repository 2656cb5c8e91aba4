#pragma once
// A camera client's mappings of the camera service's surfaces, kept across
// samples. The service reuses a few surfaces for all its pictures, so a
// sample in a surface seen before costs one fstat instead of a mapping made
// and torn down (mmap, munmap and the other threads' TLB flushes it brings).
// A kept mapping only reads memory that the service sends again: a picture
// is read between its sample's arrival and its release, as before.
//
// Threads: map() runs on the client's thread; the mappings it hands out are
// shared with the pictures over them, which go on any thread, and unmapped
// when the last of those and the cache have let go.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace cmio {

class SurfaceMappingCache {
 public:
  // A few more than the service's pool holds, so its cycle never evicts.
  static constexpr std::size_t kCapacity = 8;

  struct Mapping {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
  };

  // The read-only mapping of the surface behind `fd`, `size` bytes from its
  // start: the kept one, or a new one (kept, the least recently used going).
  // nullptr unless the memory is sealed against shrinking and holds `size`
  // bytes, or when it cannot be mapped.
  std::shared_ptr<const Mapping> map(int fd, std::size_t size);
  std::size_t count() const { return mappings_.size(); }

  // A new read-only mapping of `size` bytes of `identity`'s surface behind
  // `fd`, kept nowhere; nullptr under the same conditions as map().
  static std::shared_ptr<const Mapping> mapNew(int fd, std::size_t size, dev_t device, ino_t inode);

 private:
  std::deque<std::shared_ptr<const Mapping>> mappings_;  // the client's thread; most recently used last
};

}  // namespace cmio
