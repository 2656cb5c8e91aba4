#pragma once
// Memory for byte buffers and pictures that keeps large blocks out of the C
// library's heap. Blocks of kMappedFrom bytes or more are mapped one by one
// from the system; when freed, up to a bounded number of bytes of them are
// kept, already faulted in, for the next block of the same size, and the
// rest go straight back to the system. Smaller blocks come from the heap.
//
// Why: a camera plug-in lives in other people's processes and makes a
// 1.8 MB payload and a 1.8 or 3.7 MB picture for every frame, allocated on
// one thread and freed on another. From malloc, such blocks stay resident
// in its arenas (some hundred megabytes of the host's memory) once its
// dynamic mmap threshold has risen, and a plug-in may not change the
// process's malloc settings to stop that.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "common/Mutex.h"

namespace os {

class BlockAllocator {
 public:
  // From this size on, blocks are mapped rather than taken from the heap.
  static constexpr std::size_t kMappedFrom = 256 * 1024;
  // Every block starts on at least this boundary (mapped ones on a page).
  static constexpr std::size_t kAlignment = 64;
  // What the process-wide allocator keeps of freed mapped blocks: four
  // 1280x720 frames of two bytes a pixel, or two of four.
  static constexpr std::size_t kSharedCacheBytes = 8 * 1024 * 1024;

  // Gives a block back to the allocator that made it; a block may be freed
  // on any thread.
  class Release {
   public:
    Release() = default;
    Release(BlockAllocator* owner, std::size_t size) : owner_(owner), size_(size) {}
    void operator()(std::uint8_t* bytes) const;

   private:
    BlockAllocator* owner_ = nullptr;
    std::size_t size_ = 0;
  };
  using Block = std::unique_ptr<std::uint8_t[], Release>;

  // The process's allocator, shared by every framework of the process. Never
  // destroyed: blocks may be freed during static destruction.
  static BlockAllocator& shared();

  // Keeps up to `cacheBytes` of freed mapped blocks (page-rounded sizes).
  explicit BlockAllocator(std::size_t cacheBytes);
  BlockAllocator(const BlockAllocator&) = delete;
  BlockAllocator& operator=(const BlockAllocator&) = delete;
  // Every block must be freed before its allocator goes.
  ~BlockAllocator();

  // `size` bytes, contents undefined (a reused block holds what it held);
  // never null for size 0 either. Null when the memory cannot be had.
  Block allocate(std::size_t size);

  // Bytes of freed mapped blocks kept for reuse.
  std::size_t cachedBytes() EXCLUDES(lock_);
  // Gives every kept block back to the system.
  void clear() EXCLUDES(lock_);

 private:
  // One mapping of whole pages, unmapped when destroyed.
  class Mapping {
   public:
    Mapping(std::uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}
    Mapping(Mapping&& other) noexcept;
    Mapping& operator=(Mapping&& other) noexcept;
    ~Mapping();
    std::uint8_t* bytes() const { return bytes_; }
    std::uint8_t* release();
    std::size_t length() const { return length_; }

   private:
    std::uint8_t* bytes_;
    std::size_t length_;
  };

  void keep(Mapping mapping) EXCLUDES(lock_);

  const std::size_t cacheBytes_;
  velmo::Mutex lock_;
  std::deque<Mapping> cached_ GUARDED_BY(lock_);  // oldest first
  std::size_t cachedBytesNow_ GUARDED_BY(lock_) = 0;
};

}  // namespace os
