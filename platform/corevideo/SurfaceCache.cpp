/*
 * Recycles surfaces through one deque guarded by one lock: give() appends at the back, while
 * take() searches from the back for an exact size and makes a new surface, with the lock released,
 * when none fits.
 */
#include "platform/corevideo/SurfaceCache.h"

#include <utility>

namespace cv {

SurfaceCache& SurfaceCache::shared() {
  // Never destroyed: buffers may be released during static destruction.
  static auto* cache = new SurfaceCache();
  return *cache;
}

std::unique_ptr<PixelStorage> SurfaceCache::take(std::size_t size) {
  {
    velmo::MutexLock guard(lock_);
    for (auto it = surfaces_.rbegin(); it != surfaces_.rend(); ++it) {
      if ((*it)->size() == size) {
        std::unique_ptr<PixelStorage> found = std::move(*it);
        // base() of a reverse iterator lies one element past it, hence the step first: for the
        // last element, std::next(it).base() is that element and not end().
        surfaces_.erase(std::next(it).base());
        return found;
      }
    }
  }
  return PixelStorage::makeSurface(size);
}

void SurfaceCache::give(std::unique_ptr<PixelStorage> surface) {
  if (!surface || !surface->reusable()) return;
  std::unique_ptr<PixelStorage> evicted;
  {
    velmo::MutexLock guard(lock_);
    surfaces_.push_back(std::move(surface));
    if (surfaces_.size() > kCapacity) {
      evicted = std::move(surfaces_.front());
      surfaces_.pop_front();
    }
  }
  // evicted unmaps here, outside the lock.
}

void SurfaceCache::clear() {
  // Declared before the guard, so it is destroyed after the unlock.
  std::deque<std::unique_ptr<PixelStorage>> dropped;
  velmo::MutexLock guard(lock_);
  dropped.swap(surfaces_);
}

std::size_t SurfaceCache::count() {
  velmo::MutexLock guard(lock_);
  return surfaces_.size();
}

}  // namespace cv
