#include "platform/corevideo/impl/PixelStorage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace cv {
namespace {

// Adds the seals that let a surface be shared safely: its size is fixed,
// and once mapped here nobody else can map it writable.
bool sealSurface(int fd) {
  constexpr int fixedSize = F_SEAL_SHRINK | F_SEAL_GROW;
  if (fcntl(fd, F_ADD_SEALS, fixedSize | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) == 0) return true;
  // Kernels before 5.1 lack the future-write seal; the size seals suffice there.
  return errno == EINVAL && fcntl(fd, F_ADD_SEALS, fixedSize | F_SEAL_SEAL) == 0;
}

}  // namespace

std::unique_ptr<PixelStorage> PixelStorage::makeHeap(std::size_t size) {
  if (size == 0) return nullptr;
  os::BlockAllocator::Block block = os::BlockAllocator::shared().allocate(size);
  if (!block) return nullptr;
  return std::unique_ptr<PixelStorage>(new PixelStorage(std::move(block), size));
}

std::unique_ptr<PixelStorage> PixelStorage::makeSurface(std::size_t size) {
  if (size == 0) return nullptr;
  const int fd = memfd_create("CVPixelBuffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // Populated at once: the picture is written whole right after, and one
  // bulk fault is far cheaper than one per page.
  void* data = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  }
  if (data == MAP_FAILED || !sealSurface(fd)) {
    if (data != MAP_FAILED) munmap(data, size);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<PixelStorage>(new PixelStorage(Kind::surface, static_cast<UInt8*>(data), size, fd, true));
}

std::unique_ptr<PixelStorage> PixelStorage::mapSurface(int fd, std::size_t size, ReleaseBytes release, void* refCon) {
  if (fd < 0 || size == 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size < 0 || static_cast<std::size_t>(info.st_size) < size) return nullptr;
  const int seals = fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, own, 0);
  if (data == MAP_FAILED) {
    close(own);
    return nullptr;
  }
  auto storage =
      std::unique_ptr<PixelStorage>(new PixelStorage(Kind::mapped, static_cast<UInt8*>(data), size, own, false));
  storage->release_ = release;
  storage->releaseRefCon_ = refCon;
  return storage;
}

std::unique_ptr<PixelStorage> PixelStorage::wrapBytes(void* bytes, std::size_t size, ReleaseBytes release, void* refCon,
                                                      bool writable) {
  if (!bytes || size == 0) return nullptr;
  auto storage =
      std::unique_ptr<PixelStorage>(new PixelStorage(Kind::external, static_cast<UInt8*>(bytes), size, -1, writable));
  storage->release_ = release;
  storage->releaseRefCon_ = refCon;
  return storage;
}

PixelStorage::~PixelStorage() {
  switch (kind_) {
    case Kind::heap:
      break;  // block_ goes back to its allocator
    case Kind::surface:
      munmap(data_, size_);
      close(fd_);
      break;
    case Kind::mapped:
      munmap(data_, size_);
      close(fd_);
      if (release_) release_(releaseRefCon_, nullptr);
      break;
    case Kind::external:
      if (release_) release_(releaseRefCon_, data_);
      break;
  }
}

}  // namespace cv
