/*
 * Serves small blocks from the heap and large ones from page mappings, keeping freed mappings in a
 * bounded cache for reuse. Each Block's Release remembers the owner and the requested size and so
 * returns the memory the way it came. The allocator must therefore outlive its mapped blocks.
 */
#include "platform/os/BlockAllocator.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace os {
namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t roundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

}  // namespace

BlockAllocator& BlockAllocator::shared() {
  // Never destroyed, so blocks released during exit still find their owner.
  static auto* allocator = new BlockAllocator(kSharedCacheBytes);
  return *allocator;
}

BlockAllocator::BlockAllocator(std::size_t cacheBytes) : cacheBytes_(cacheBytes) {}

BlockAllocator::~BlockAllocator() { clear(); }

BlockAllocator::Block BlockAllocator::allocate(std::size_t size) {
  if (size < kMappedFrom) {
    // aligned_alloc is given a multiple of the alignment, and a request for zero bytes still gets
    // one unit.
    auto* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, roundUp(size == 0 ? 1 : size, kAlignment)));
    return Block(bytes, Release(this, size));
  }
  // Keeps roundUp() from wrapping around to a tiny length.
  if (size > SIZE_MAX - pageSize()) return Block(nullptr, Release(this, size));
  const std::size_t length = roundUp(size, pageSize());
  {
    velmo::MutexLock guard(lock_);
    // The most recently freed first: its pages are the likeliest still cached.
    for (auto it = cached_.rbegin(); it != cached_.rend(); ++it) {
      // Only an exact length fits. A reused block keeps its old contents, unlike a fresh mapping,
      // which is zeroed.
      if (it->length() != length) continue;
      std::uint8_t* bytes = it->release();
      // Emptied by release() first, so erasing the entry does not unmap the block.
      cached_.erase(std::next(it).base());
      cachedBytesNow_ -= length;
      ASAN_UNPOISON_MEMORY_REGION(bytes, length);
      return Block(bytes, Release(this, size));
    }
  }
  // Populated at once: every user writes the block whole right after, and
  // one bulk fault is far cheaper than one per page.
  void* bytes = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (bytes == MAP_FAILED) return Block(nullptr, Release(this, size));
  return Block(static_cast<std::uint8_t*>(bytes), Release(this, size));
}

void BlockAllocator::Release::operator()(std::uint8_t* bytes) const {
  if (!bytes) return;
  if (size_ < kMappedFrom) {
    std::free(bytes);
    return;
  }
  owner_->keep(Mapping(bytes, roundUp(size_, pageSize())));
}

void BlockAllocator::keep(Mapping mapping) {
  if (mapping.length() > cacheBytes_) return;  // unmapped on return
  std::vector<Mapping> evicted;
  {
    velmo::MutexLock guard(lock_);
    const std::size_t length = mapping.length();
    // A kept block is nobody's: reading or writing it is a use after free.
    ASAN_POISON_MEMORY_REGION(mapping.bytes(), length);
    cached_.push_back(std::move(mapping));
    cachedBytesNow_ += length;
    // Evicts the oldest first. With a limit of 10, adding 4 to a cached 4 and 4 gives 12, so one
    // goes and 8 remain. The new block fits by itself and always stays.
    while (cachedBytesNow_ > cacheBytes_) {
      cachedBytesNow_ -= cached_.front().length();
      evicted.push_back(std::move(cached_.front()));
      cached_.pop_front();
    }
  }
  // evicted blocks are unmapped here, outside the lock.
}

std::size_t BlockAllocator::cachedBytes() {
  velmo::MutexLock guard(lock_);
  return cachedBytesNow_;
}

void BlockAllocator::clear() {
  std::deque<Mapping> dropped;
  {
    velmo::MutexLock guard(lock_);
    dropped.swap(cached_);
    cachedBytesNow_ = 0;
  }
}

BlockAllocator::Mapping::Mapping(Mapping&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), length_(other.length_) {}

BlockAllocator::Mapping& BlockAllocator::Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    // Takes the current mapping and unmaps it at the end of this scope.
    Mapping old(std::move(*this));
    bytes_ = std::exchange(other.bytes_, nullptr);
    length_ = other.length_;
  }
  return *this;
}

BlockAllocator::Mapping::~Mapping() {
  if (!bytes_) return;
  // The addresses may be mapped again later and must not still be marked poisoned.
  ASAN_UNPOISON_MEMORY_REGION(bytes_, length_);
  munmap(bytes_, length_);
}

std::uint8_t* BlockAllocator::Mapping::release() { return std::exchange(bytes_, nullptr); }

}  // namespace os
