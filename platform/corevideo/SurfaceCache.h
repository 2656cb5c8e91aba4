#pragma once
// Recently released shared-memory surfaces, kept for the next buffer of the
// same size, as the platform's surface cache does: a 1280x720 picture then
// costs no system call and no page fault. Only surfaces whose descriptor was
// never handed out come back here (PixelStorage::reusable), so memory that
// another process may be reading is never rewritten.

#include <cstddef>
#include <deque>
#include <memory>

#include "common/Mutex.h"
#include "platform/corevideo/PixelStorage.h"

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

 private:
  velmo::Mutex lock_;
  std::deque<std::unique_ptr<PixelStorage>> surfaces_ GUARDED_BY(lock_);  // oldest first
};

}  // namespace cv
