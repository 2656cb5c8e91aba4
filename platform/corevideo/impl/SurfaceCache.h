#pragma once
// Recently released shared-memory surfaces, kept for the next buffer of the
// same size, as the platform's surface cache does: a 1280x720 picture then
// costs no system call and no page fault. Only surfaces whose descriptor was
// never handed out come back here (PixelStorage::reusable), so memory that
// another process may be reading is never rewritten.
//
// A sender that tells its receivers which memory its pictures will come in
// (the camera service, when a stream starts) asks for a working set: a fixed
// number of surfaces of one size, made up front and kept for good, handed
// out before any other surface of that size. A steady stream then cycles
// through exactly those; only while all of them are held does a picture get
// a surface from outside the set. A member that can no longer be reused
// (a receiver nobody vouches for may read it for ever) leaves the set, and
// the next request makes it whole again.

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "common/Mutex.h"
#include "platform/corevideo/impl/PixelStorage.h"

namespace cv {

class SurfaceCache {
 public:
  static constexpr std::size_t kCapacity = 8;

  static SurfaceCache& shared();

  // A cached surface of exactly `size` bytes (the most recently released,
  // still warm), or a fresh one; nullptr when none can be made.
  std::unique_ptr<PixelStorage> take(std::size_t size);
  // Keeps a reusable surface, dropping the oldest beyond kCapacity.
  void give(std::unique_ptr<PixelStorage> surface);
  void clear();
  std::size_t count();

  // Sizes that may have a working set, and its largest size.
  static constexpr std::size_t kMaxWorkingSets = 2;
  static constexpr std::size_t kMaxWorkingSetSurfaces = 8;
  // The working set of surfaces of `size` bytes, made (or topped up) to
  // `count` surfaces, with `member` (a surface of that size in use, or
  // nullptr) among them when there is room: new descriptors of every
  // member, which the caller owns. Empty when kMaxWorkingSets other sizes
  // have one, or when no memory can be had.
  std::vector<int> workingSet(std::size_t size, PixelStorage* member, std::size_t count);

 private:
  struct WorkingSet {
    std::size_t size = 0;
    std::vector<const PixelStorage*> members;  // identity only; the storages come and go
    std::vector<int> descriptors;              // one kept per member, in the same order
  };
  bool isMember(const PixelStorage* storage) const REQUIRES(lock_);
  // Forgets a member that will not come back; returns its descriptor to close.
  int leave(const PixelStorage* storage) REQUIRES(lock_);

  velmo::Mutex lock_;
  std::deque<std::unique_ptr<PixelStorage>> surfaces_ GUARDED_BY(lock_);  // oldest first
  std::deque<std::unique_ptr<PixelStorage>> idleMembers_
      GUARDED_BY(lock_);  // working sets' idle surfaces, oldest first
  std::vector<WorkingSet> sets_ GUARDED_BY(lock_);
};

}  // namespace cv
