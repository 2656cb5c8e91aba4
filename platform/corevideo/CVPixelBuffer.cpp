/*
 * Creates pixel buffers and answers questions about them. Each create function works out a
 * geometry, obtains a matching storage (heap, cached surface, caller's bytes or mapped descriptor)
 * and joins the two in one __CVBuffer through makePixelBuffer. The accessors then read that pair,
 * and the lock calls keep a count beside it. When the buffer is destroyed, its storage goes to a
 * pool's recycler, to the surface cache, or is simply freed.
 */
#include "platform/corevideo/CVPixelBuffer.h"

#include <atomic>
#include <cstdio>

#include "platform/corevideo/CVPixelBufferSurface.h"
#include "platform/corevideo/impl/BufferGeometry.h"
#include "platform/corevideo/impl/PixelStorage.h"
#include "platform/corevideo/impl/SurfaceCache.h"

// Owns exactly one storage, which must not be null: the destructor and the accessors use it
// without a check. The recycler is set for pool buffers and null for those made through finish.
struct __CVBuffer final : cf::Object {
  __CVBuffer(const cv::BufferGeometry& geometry, std::unique_ptr<cv::PixelStorage> storage,
             std::shared_ptr<cv::StorageRecycler> recycler)
      : geometry(geometry), storage(std::move(storage)), recycler(std::move(recycler)) {}
  // The recycler is asked first because a pool's storage can be a surface too, and must return to
  // its pool rather than to the shared cache. Storage that fits neither case is freed by the
  // unique_ptr.
  ~__CVBuffer() override {
    if (recycler) {
      recycler->recycle(std::move(storage));
    } else if (storage->isSurface()) {
      // The cache keeps it, or frees it (and forgets it as a working-set member).
      cv::SurfaceCache::shared().give(std::move(storage));
    }
  }
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CVPixelBuffer");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override {
    const OSType f = geometry.format;
    // The highest byte comes first, so 0x32767579 reads '2vuy'. The fifth element stays zero to
    // end the string.
    char code[5] = {static_cast<char>(f >> 24), static_cast<char>(f >> 16), static_cast<char>(f >> 8),
                    static_cast<char>(f), 0};
    for (char& c : code) {
      // Bytes from 0x80 up become dots whether char is signed (below 32) or unsigned (above 126).
      // Zero bytes are left alone, so 0x00000020 shows an empty code and is known by its hex
      // value.
      if (c && (c < 32 || c > 126)) c = '.';
    }
    char text[160];
    std::snprintf(text, sizeof text, "<CVPixelBuffer %p> %zux%zu '%s' (0x%08X) %zu bytes per row%s",
                  static_cast<const void*>(this), geometry.width, geometry.height, code, f, geometry.bytesPerRow,
                  storage->fd() >= 0 ? (storage->writable() ? ", shared" : ", shared read-only") : "");
    return text;
  }

  // Immutable after creation; the pixels belong to whoever holds the lock.
  const cv::BufferGeometry geometry;
  // Not const, unlike its neighbours, because the destructor moves it out.
  std::unique_ptr<cv::PixelStorage> storage;
  const std::shared_ptr<cv::StorageRecycler> recycler;
  std::atomic<int> locks{0};  // nesting count of base-address locks, any thread
};

namespace {

// Turns a storage attempt into a result. A null storage leaves *out as the caller set it, which is
// why each create function nulls it beforehand. The null recycler marks the buffer as belonging to
// no pool.
CVReturn finish(const cv::BufferGeometry& geometry, std::unique_ptr<cv::PixelStorage> storage, CVPixelBufferRef* out) {
  if (!storage) return kCVReturnAllocationFailed;
  *out = cv::makePixelBuffer(geometry, std::move(storage), nullptr);
  return kCVReturnSuccess;
}

}  // namespace

namespace cv {
// Works with the default row alignment, so the size looked up is that of a buffer created without
// an alignment attribute. An unusable geometry gives an empty list and leaves surfaceSize
// untouched.
std::vector<int> surfaceWorkingSet(CVPixelBufferRef current, std::size_t width, std::size_t height, OSType format,
                                   std::size_t count, std::size_t* surfaceSize) {
  BufferGeometry geometry;
  if (makeGeometry(width, height, format, rowAlignment(nullptr), &geometry) != kCVReturnSuccess) return {};
  if (surfaceSize) *surfaceSize = geometry.dataSize;
  PixelStorage* member = nullptr;
  // The current buffer counts as a member only if it is a surface outside any pool and its size
  // matches exactly; otherwise the cache is asked with a null member.
  if (current && !current->recycler && current->storage && current->storage->isSurface() &&
      current->storage->size() == geometry.dataSize) {
    member = current->storage.get();
  }
  return SurfaceCache::shared().workingSet(geometry.dataSize, member, count);
}

// Callers must test the storage for null first, as finish and the pool do.
CVPixelBufferRef makePixelBuffer(const BufferGeometry& geometry, std::unique_ptr<PixelStorage> storage,
                                 std::shared_ptr<StorageRecycler> recycler) {
  return new __CVBuffer(geometry, std::move(storage), std::move(recycler));
}
}  // namespace cv

CFTypeID CVPixelBufferGetTypeID() { return __CVBuffer::type(); }

CVReturn CVPixelBufferCreate(CFAllocatorRef, std::size_t width, std::size_t height, OSType pixelFormatType,
                             CFDictionaryRef attributes, CVPixelBufferRef* out) {
  // The out-pointer is checked and then nulled before anything else can fail, so every later error
  // leaves the caller with a null buffer.
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  cv::BufferGeometry geometry;
  if (CVReturn status = cv::makeGeometry(width, height, pixelFormatType, cv::rowAlignment(attributes), &geometry)) {
    return status;
  }
  // Only the presence of the key matters here. It selects a surface from the shared cache instead
  // of private heap memory.
  const bool shared = CFDictionaryContainsKey(attributes, kCVPixelBufferIOSurfacePropertiesKey);
  return finish(geometry,
                shared ? cv::SurfaceCache::shared().take(geometry.dataSize)
                       : cv::PixelStorage::makeHeap(geometry.dataSize),
                out);
}

namespace {

// Common path for writable and read-only caller memory. The release callback is handed over only
// with wrapBytes, so after an earlier error return it has not run and the memory is still the
// caller's to release.
CVReturn createOverBytes(std::size_t width, std::size_t height, OSType pixelFormatType, void* baseAddress,
                         std::size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                         void* releaseRefCon, bool writable, CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  if (!baseAddress) return kCVReturnInvalidArgument;
  cv::BufferGeometry geometry;
  if (CVReturn status = cv::makeGeometryWithBytesPerRow(width, height, pixelFormatType, bytesPerRow, &geometry)) {
    return status;
  }
  return finish(geometry,
                cv::PixelStorage::wrapBytes(baseAddress, geometry.dataSize, releaseCallback, releaseRefCon, writable),
                out);
}

}  // namespace

CVReturn CVPixelBufferCreateWithBytes(CFAllocatorRef, std::size_t width, std::size_t height, OSType pixelFormatType,
                                      void* baseAddress, std::size_t bytesPerRow,
                                      CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
                                      CFDictionaryRef, CVPixelBufferRef* out) {
  return createOverBytes(width, height, pixelFormatType, baseAddress, bytesPerRow, releaseCallback, releaseRefCon, true,
                         out);
}

CVReturn CVPixelBufferCreateWithReadOnlyBytes(std::size_t width, std::size_t height, OSType pixelFormatType,
                                              const void* baseAddress, std::size_t bytesPerRow,
                                              CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
                                              CVPixelBufferRef* out) {
  // The const is cast away only to share the helper; the false argument marks the storage
  // read-only, so that a lock for writing is refused.
  return createOverBytes(width, height, pixelFormatType, const_cast<void*>(baseAddress), bytesPerRow, releaseCallback,
                         releaseRefCon, false, out);
}

CVReturn CVPixelBufferCreateWithSharedMemory(int fd, std::size_t width, std::size_t height, OSType pixelFormatType,
                                             std::size_t bytesPerRow, CVPixelBufferRef* out) {
  return CVPixelBufferCreateWithSharedMemory(fd, width, height, pixelFormatType, bytesPerRow, nullptr, nullptr, out);
}

CVReturn CVPixelBufferCreateWithSharedMemory(int fd, std::size_t width, std::size_t height, OSType pixelFormatType,
                                             std::size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                             void* releaseRefCon, CVPixelBufferRef* out) {
  if (!out) return kCVReturnInvalidArgument;
  *out = nullptr;
  if (fd < 0) return kCVReturnInvalidArgument;
  cv::BufferGeometry geometry;
  if (CVReturn status = cv::makeGeometryWithBytesPerRow(width, height, pixelFormatType, bytesPerRow, &geometry)) {
    return status;
  }
  std::unique_ptr<cv::PixelStorage> mapped =
      cv::PixelStorage::mapSurface(fd, geometry.dataSize, releaseCallback, releaseRefCon);
  // A descriptor that cannot be mapped is reported as a bad argument. Without this check finish
  // would call it an allocation failure.
  if (!mapped) return kCVReturnInvalidArgument;
  return finish(geometry, std::move(mapped), out);
}

// Counts holders and does not exclude them: it never waits, and several threads may hold the lock
// together. Read-only and writing locks share the one count, since the flags are not kept.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags) {
  if (!buffer) return kCVReturnInvalidArgument;
  if (!buffer->storage->writable() && !(flags & kCVPixelBufferLock_ReadOnly)) return kCVReturnInvalidArgument;
  buffer->locks.fetch_add(1, std::memory_order_acq_rel);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags) {
  if (!buffer) return kCVReturnInvalidArgument;
  int held = buffer->locks.load(std::memory_order_acquire);
  // The count must not drop below zero, which a plain subtraction could not ensure. If two threads
  // unlock at a count of 1, one exchanges it for 0; the other's exchange fails, reloads held as 0
  // and returns an error.
  do {
    if (held <= 0) return kCVReturnInvalidArgument;
  } while (!buffer->locks.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel));
  return kCVReturnSuccess;
}

// The lock count is not consulted, so holding a lock while using the address is up to the caller.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer) { return buffer ? buffer->storage->data() : nullptr; }
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer) { return buffer ? buffer->geometry.bytesPerRow : 0; }
std::size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer) { return buffer ? buffer->geometry.dataSize : 0; }
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return buffer ? buffer->geometry.width : 0; }
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) { return buffer ? buffer->geometry.height : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) { return buffer ? buffer->geometry.format : 0; }

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  return plane == 0 ? CVPixelBufferGetBaseAddress(buffer) : nullptr;
}
std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  return plane == 0 ? CVPixelBufferGetBytesPerRow(buffer) : 0;
}
std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t plane) {
  return plane == 0 ? CVPixelBufferGetHeight(buffer) : 0;
}

// Marks the storage as exported before giving out its descriptor, because from then on another
// process may read the memory and a pool must not reuse it. Storage without a descriptor gives -1
// and is not marked. The number returned is the storage's own descriptor, not a duplicate made
// here.
int CVPixelBufferGetIOSurfaceFileDescriptor(CVPixelBufferRef buffer) {
  if (!buffer || buffer->storage->fd() < 0) return -1;
  buffer->storage->markExported();
  return buffer->storage->fd();
}

// Takes back the mark set by CVPixelBufferGetIOSurfaceFileDescriptor. Call it only once no other
// process still reads the surface, or a later picture may overwrite what it sees.
void CVPixelBufferAllowIOSurfaceReuse(CVPixelBufferRef buffer) {
  if (buffer && buffer->storage->isSurface()) buffer->storage->clearExported();
}

// Nothing in this file undoes this, whereas the exported mark can be cleared.
void CVPixelBufferForbidIOSurfaceReuse(CVPixelBufferRef buffer) {
  if (buffer && buffer->storage->isSurface()) buffer->storage->forbidReuse();
}
