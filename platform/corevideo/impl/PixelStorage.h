#pragma once
// The memory behind one pixel buffer: process-local memory (large pictures
// mapped, not from malloc's arenas: os::BlockAllocator), a shared-memory
// surface (memfd) that another process can map by descriptor, a read-only
// mapping of a surface received from another process, or memory the caller
// supplied. Owned by one pixel buffer at a time; freed or unmapped on
// destruction.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/corefoundation/CFBase.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/os/BlockAllocator.h"

namespace cv {

class PixelStorage {
 public:
  using ReleaseBytes = void (*)(void* refCon, const void* baseAddress);

  // nullptr when the memory cannot be had. Contents are left as they come:
  // every producer overwrites the picture.
  static std::unique_ptr<PixelStorage> makeHeap(std::size_t size);
  static std::unique_ptr<PixelStorage> makeSurface(std::size_t size);
  // Maps `fd` read-only (the descriptor is duplicated; the caller keeps its
  // own). Refused unless the file holds `size` bytes and is sealed against
  // shrinking, so a reader can never fault on a truncated surface.
  // `release`, when given, is called once the mapping is gone.
  static std::unique_ptr<PixelStorage> mapSurface(int fd, std::size_t size, ReleaseBytes release = nullptr,
                                                  void* refCon = nullptr);
  // Memory the caller supplied; `writable` false for memory mapped read-only,
  // so that a lock for writing is refused instead of faulting.
  static std::unique_ptr<PixelStorage> wrapBytes(void* bytes, std::size_t size, ReleaseBytes release, void* refCon,
                                                 bool writable = true);

  PixelStorage(const PixelStorage&) = delete;
  PixelStorage& operator=(const PixelStorage&) = delete;
  ~PixelStorage();

  UInt8* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The surface's descriptor, -1 for process-local memory.
  int fd() const { return fd_; }
  bool writable() const { return writable_; }
  bool isSurface() const { return fd_ >= 0 && writable_; }

  // The descriptor was handed out: another process may be reading the memory
  // for as long as it likes, so it is never given to a new picture.
  void markExported() { exported_.store(true, std::memory_order_relaxed); }
  // Every receiver is done with the memory, or holds a reference to its
  // buffer here until it is: reuse is safe again.
  void clearExported() { exported_.store(false, std::memory_order_relaxed); }
  // A receiver nobody can vouch for may read the memory for ever: no later
  // clearing makes it reusable (the same picture may have gone out again
  // and been vouched for since, as an unchanging status card is).
  void forbidReuse() { forbidden_.store(true, std::memory_order_relaxed); }
  bool reusable() const {
    return isSurface() && !exported_.load(std::memory_order_relaxed) && !forbidden_.load(std::memory_order_relaxed);
  }

 private:
  enum class Kind { heap, surface, mapped, external };
  PixelStorage(Kind kind, UInt8* data, std::size_t size, int fd, bool writable)
      : kind_(kind), data_(data), size_(size), fd_(fd), writable_(writable) {}
  PixelStorage(os::BlockAllocator::Block block, std::size_t size)
      : kind_(Kind::heap), data_(block.get()), size_(size), fd_(-1), writable_(true), block_(std::move(block)) {}

  const Kind kind_;
  UInt8* const data_;
  const std::size_t size_;
  const int fd_;
  const bool writable_;
  os::BlockAllocator::Block block_;  // the memory of a heap storage, data_ points into it
  ReleaseBytes release_ = nullptr;
  void* releaseRefCon_ = nullptr;
  std::atomic<bool> exported_{false};
  std::atomic<bool> forbidden_{false};
};

// Where a pool wants the storage of its released buffers to go.
class StorageRecycler {
 public:
  virtual ~StorageRecycler() = default;
  virtual void recycle(std::unique_ptr<PixelStorage> storage) = 0;
};

struct BufferGeometry;
// For CVPixelBufferCreate and the pool: a buffer over `storage`, whose memory
// goes to `recycler` (if any) when the buffer is released.
CVPixelBufferRef makePixelBuffer(const BufferGeometry& geometry, std::unique_ptr<PixelStorage> storage,
                                 std::shared_ptr<StorageRecycler> recycler);

}  // namespace cv
