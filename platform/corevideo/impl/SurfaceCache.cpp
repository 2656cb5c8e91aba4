#include "platform/corevideo/impl/SurfaceCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
    // A working set's surfaces first, so a steady stream stays within it,
    // the one idle the longest: a receiver that gives a picture back a
    // little early (PipeWire's V4L2 layer does) still reads it whole.
    for (auto it = idleMembers_.begin(); it != idleMembers_.end(); ++it) {
      if ((*it)->size() == size) {
        std::unique_ptr<PixelStorage> found = std::move(*it);
        idleMembers_.erase(it);
        return found;
      }
    }
    for (auto it = surfaces_.rbegin(); it != surfaces_.rend(); ++it) {
      if ((*it)->size() == size) {
        std::unique_ptr<PixelStorage> found = std::move(*it);
        surfaces_.erase(std::next(it).base());
        return found;
      }
    }
  }
  return PixelStorage::makeSurface(size);
}

bool SurfaceCache::isMember(const PixelStorage* storage) const {
  for (const auto& set : sets_) {
    if (std::find(set.members.begin(), set.members.end(), storage) != set.members.end()) return true;
  }
  return false;
}

int SurfaceCache::leave(const PixelStorage* storage) {
  for (auto& set : sets_) {
    const auto at = std::find(set.members.begin(), set.members.end(), storage);
    if (at == set.members.end()) continue;
    const auto index = static_cast<std::size_t>(at - set.members.begin());
    const int fd = set.descriptors[index];
    set.members.erase(at);
    set.descriptors.erase(set.descriptors.begin() + static_cast<std::ptrdiff_t>(index));
    return fd;
  }
  return -1;
}

void SurfaceCache::give(std::unique_ptr<PixelStorage> surface) {
  if (!surface) return;
  std::unique_ptr<PixelStorage> evicted;
  int gone = -1;
  {
    velmo::MutexLock guard(lock_);
    if (isMember(surface.get())) {
      if (surface->reusable()) {
        idleMembers_.push_back(std::move(surface));
        return;
      }
      gone = leave(surface.get());
    } else if (surface->reusable()) {
      surfaces_.push_back(std::move(surface));
      if (surfaces_.size() > kCapacity) {
        evicted = std::move(surfaces_.front());
        surfaces_.pop_front();
      }
    }
  }
  if (gone >= 0) ::close(gone);
  // evicted, and a surface not kept, unmap here, outside the lock.
}

std::vector<int> SurfaceCache::workingSet(std::size_t size, PixelStorage* member, std::size_t count) {
  count = std::clamp<std::size_t>(count, 1, kMaxWorkingSetSurfaces);
  if (size == 0) return {};
  if (member && (!member->isSurface() || member->size() != size)) member = nullptr;
  std::vector<std::unique_ptr<PixelStorage>> made;
  // Making memory is a few system calls per surface: done outside the lock,
  // then the set is looked at again (another caller may have filled it).
  for (;;) {
    std::size_t missing = 0;
    {
      velmo::MutexLock guard(lock_);
      auto set = std::find_if(sets_.begin(), sets_.end(), [&](const WorkingSet& s) { return s.size == size; });
      if (set == sets_.end()) {
        if (sets_.size() >= kMaxWorkingSets) return {};
        set = sets_.insert(sets_.end(), WorkingSet{size, {}, {}});
      }
      auto join = [&](PixelStorage& storage) {
        const int fd = ::fcntl(storage.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return false;
        set->members.push_back(&storage);
        set->descriptors.push_back(fd);
        return true;
      };
      if (member && set->members.size() < count && !isMember(member)) join(*member);
      // Idle surfaces of the size join before new ones are made: they are warm.
      for (auto it = surfaces_.begin(); it != surfaces_.end() && set->members.size() < count;) {
        if ((*it)->size() == size && join(**it)) {
          idleMembers_.push_back(std::move(*it));
          it = surfaces_.erase(it);
        } else {
          ++it;
        }
      }
      while (!made.empty() && set->members.size() < count && join(*made.back())) {
        idleMembers_.push_back(std::move(made.back()));
        made.pop_back();
      }
      missing = count - std::min(count, set->members.size());
      if (missing == 0) {
        std::vector<int> out;
        for (const int fd : set->descriptors) {
          const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
          if (copy >= 0) out.push_back(copy);
        }
        return out;  // surfaces made beyond the need free here, unlocked
      }
    }
    while (made.size() < missing) {
      auto surface = PixelStorage::makeSurface(size);
      if (!surface) return {};
      made.push_back(std::move(surface));
    }
  }
}

void SurfaceCache::clear() {
  std::deque<std::unique_ptr<PixelStorage>> dropped;
  velmo::MutexLock guard(lock_);
  dropped.swap(surfaces_);
}

std::size_t SurfaceCache::count() {
  velmo::MutexLock guard(lock_);
  return surfaces_.size();
}

}  // namespace cv
