/*
 * Hands out pixel buffers of one fixed geometry and keeps their memory for the next request. A
 * pool takes storage from its PoolStore, wraps it in a buffer and gives that buffer the store as
 * its recycler, so destroying the buffer brings the storage back. The store is shared by the pool
 * and its buffers, so it lives until the last of them goes, and its mutex guards the idle list and
 * the open flag.
 */
#include "platform/corevideo/CVPixelBufferPool.h"

#include <chrono>
#include <deque>
#include <utility>

#include "common/Mutex.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corevideo/impl/BufferGeometry.h"
#include "platform/corevideo/impl/PixelStorage.h"

namespace {

using Clock = std::chrono::steady_clock;

// The idle memory of one pool. Buffers hold it (not the pool), so a buffer
// released after its pool simply frees its memory.
class PoolStore final : public cv::StorageRecycler {
 public:
  PoolStore(bool shared, std::size_t minimumCount, Clock::duration maximumAge)
      : shared_(shared), minimumCount_(minimumCount), maximumAge_(maximumAge) {}

  // Called from the buffer's destructor, on whichever thread that runs. Read-only heap storage is
  // not kept, since the next user could not draw into it.
  void recycle(std::unique_ptr<cv::PixelStorage> storage) override {
    if (!storage) return;
    // Exported surfaces may still be read by another process: never reused.
    const bool keep = shared_ ? storage->reusable() : storage->writable();
    std::deque<Idle> expired;
    velmo::MutexLock guard(lock_);
    // The time is read under the lock, which keeps the list in age order. The new entry goes in
    // before expiry and counts towards the minimum: with a minimum of 2 and two aged entries idle,
    // the oldest is freed.
    if (open_ && keep) idle_.push_back({Clock::now(), std::move(storage)});
    expireLocked(expired);
    // storage (if not kept) and expired free after the lock is released, in
    // reverse order of declaration: guard first.
  }

  // Expiry runs first, so aged entries beyond the minimum are not handed out. The size matters
  // only for new storage, as everything idle here was made for the same geometry.
  std::unique_ptr<cv::PixelStorage> take(std::size_t size) {
    std::deque<Idle> expired;
    {
      velmo::MutexLock guard(lock_);
      expireLocked(expired);
      if (!idle_.empty()) {
        // The newest entry is reused, which leaves the older ones at the front to age out.
        std::unique_ptr<cv::PixelStorage> warm = std::move(idle_.back().storage);
        idle_.pop_back();
        return warm;
      }
    }
    return shared_ ? cv::PixelStorage::makeSurface(size) : cv::PixelStorage::makeHeap(size);
  }

  void close() {
    // Declared before the guard, so the idle memory is freed after the lock is released.
    std::deque<Idle> dropped;
    velmo::MutexLock guard(lock_);
    open_ = false;
    dropped.swap(idle_);
  }

 private:
  struct Idle {
    Clock::time_point since;
    std::unique_ptr<cv::PixelStorage> storage;
  };

  // With lock_ held; moves the aged entries out so they free unlocked.
  void expireLocked(std::deque<Idle>& expired) REQUIRES(lock_) {
    if (maximumAge_ <= Clock::duration::zero()) return;
    const auto cutoff = Clock::now() - maximumAge_;
    while (idle_.size() > minimumCount_ && idle_.front().since < cutoff) {
      expired.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
  }

  const bool shared_;
  const std::size_t minimumCount_;
  const Clock::duration maximumAge_;
  velmo::Mutex lock_;
  bool open_ GUARDED_BY(lock_) = true;
  std::deque<Idle> idle_ GUARDED_BY(lock_);  // oldest first
};

}  // namespace

struct __CVPixelBufferPool final : cf::Object {
  __CVPixelBufferPool(const cv::BufferGeometry& geometry, std::shared_ptr<PoolStore> store)
      : geometry(geometry), store(std::move(store)) {}
  // Without the close, buffers that outlive the pool would go on filling an idle list from which
  // nobody takes.
  ~__CVPixelBufferPool() override { store->close(); }
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CVPixelBufferPool");
    return id;
  }
  CFTypeID typeID() const override { return type(); }

  // All immutable after creation; the store locks its own state.
  const cv::BufferGeometry geometry;
  const std::shared_ptr<PoolStore> store;
};

CVReturn CVPixelBufferPoolCreate(CFAllocatorRef, CFDictionaryRef poolAttributes, CFDictionaryRef pixelBufferAttributes,
                                 CVPixelBufferPoolRef* poolOut) {
  if (!poolOut) return kCVReturnInvalidArgument;
  *poolOut = nullptr;
  SInt64 width = 0, height = 0, format = 0;
  // The upper bound on format keeps the later cast to OSType from dropping bits: 0x100000020 would
  // otherwise pass as 0x20, a supported format.
  if (!cv::integerAttribute(pixelBufferAttributes, kCVPixelBufferWidthKey, &width) ||
      !cv::integerAttribute(pixelBufferAttributes, kCVPixelBufferHeightKey, &height) ||
      !cv::integerAttribute(pixelBufferAttributes, kCVPixelBufferPixelFormatTypeKey, &format) || width <= 0 ||
      height <= 0 || format < 0 || format > 0xFFFFFFFFll) {
    return kCVReturnInvalidPixelBufferAttributes;
  }
  cv::BufferGeometry geometry;
  const CVReturn status =
      cv::makeGeometry(static_cast<std::size_t>(width), static_cast<std::size_t>(height), static_cast<OSType>(format),
                       cv::rowAlignment(pixelBufferAttributes), &geometry);
  // An unsupported format keeps its own code, while the other geometry errors are reported as bad
  // attributes.
  if (status == kCVReturnInvalidPixelFormat) return status;
  if (status != kCVReturnSuccess) return kCVReturnInvalidPixelBufferAttributes;

  SInt64 minimumCount = 0;
  cv::integerAttribute(poolAttributes, kCVPixelBufferPoolMinimumBufferCountKey, &minimumCount);
  // An age that is absent or not a CFNumber leaves this default of one second.
  double maximumAge = 1.0;
  if (auto age = CFDictionaryGetValue(poolAttributes, kCVPixelBufferPoolMaximumBufferAgeKey);
      age && CFGetTypeID(age) == CFNumberGetTypeID()) {
    CFNumberGetValue(static_cast<CFNumberRef>(age), kCFNumberFloat64Type, &maximumAge);
  }
  // The negated comparison also rejects NaN. The upper limit keeps the conversion in range: 1e6
  // seconds is 1e15 nanoseconds, well inside 64 bits.
  if (minimumCount < 0 || !(maximumAge >= 0) || maximumAge > 1e6) return kCVReturnInvalidPoolAttributes;

  const bool shared = CFDictionaryContainsKey(pixelBufferAttributes, kCVPixelBufferIOSurfacePropertiesKey);
  auto store = std::make_shared<PoolStore>(shared, static_cast<std::size_t>(minimumCount),
                                           std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(maximumAge)));
  *poolOut = new __CVPixelBufferPool(geometry, std::move(store));
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef, CVPixelBufferPoolRef pool, CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  if (!pool) return kCVReturnInvalidArgument;
  // Reused storage arrives with its earlier pixels, as neither take nor this function clears it.
  std::unique_ptr<cv::PixelStorage> storage = pool->store->take(pool->geometry.dataSize);
  if (!storage) return kCVReturnPoolAllocationFailed;
  *out = cv::makePixelBuffer(pool->geometry, std::move(storage), pool->store);
  return kCVReturnSuccess;
}
