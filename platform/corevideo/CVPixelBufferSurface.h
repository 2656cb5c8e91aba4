#pragma once
// Linux calls beside the platform's pixel buffer, not of it: on Linux a
// buffer's shared memory goes to another process as a file descriptor, so
// a sender hands out descriptors and says when a surface may carry a new
// picture, and a receiver maps what it was sent as a read-only buffer.

#include <cstddef>
#include <vector>

#include "platform/corevideo/CVPixelBuffer.h"

// The shared-memory descriptor of a surface-backed buffer, -1 for any other.
// Borrowed: valid while the buffer lives; send it (SCM_RIGHTS) or dup it.
// Once asked for, the surface is never reused for another picture, since the
// receiver may read it for as long as it keeps its mapping.
int CVPixelBufferGetIOSurfaceFileDescriptor(CVPixelBufferRef buffer);
// For a sender that tracks its receivers: it vouches that each one has
// unmapped the surface, or that it keeps a reference to this buffer until
// the receiver says so. The surface is then reused once the last reference
// goes, which saves a fresh mapping (and its page faults) per picture.
void CVPixelBufferAllowIOSurfaceReuse(CVPixelBufferRef buffer);
// For the same sender: a receiver of this buffer that it cannot vouch for
// (gone, or keeping too many pictures). The surface is then never reused,
// whatever is vouched for the buffer's other handings-out.
void CVPixelBufferForbidIOSurfaceReuse(CVPixelBufferRef buffer);
// A buffer over memory mapped read-only (a received surface kept mapped by
// its receiver): as CVPixelBufferCreateWithBytes, but a lock without
// kCVPixelBufferLock_ReadOnly is refused.
CVReturn CVPixelBufferCreateWithReadOnlyBytes(std::size_t width, std::size_t height, OSType pixelFormatType,
                                              const void* baseAddress, std::size_t bytesPerRow,
                                              CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
                                              CVPixelBufferRef* pixelBufferOut);
// Maps a received descriptor as a read-only buffer of the given geometry.
// The descriptor is duplicated (the caller still owns `fd`). Refused with
// kCVReturnInvalidArgument unless the memory is sealed against shrinking and
// holds bytesPerRow * height bytes.
CVReturn CVPixelBufferCreateWithSharedMemory(int fd, std::size_t width, std::size_t height, OSType pixelFormatType,
                                             std::size_t bytesPerRow, CVPixelBufferRef* pixelBufferOut);
// The same, calling `releaseCallback(releaseRefCon, nullptr)` once the buffer
// is gone and its mapping with it, so the sender may reuse the memory; not
// called when the creation fails.
CVReturn CVPixelBufferCreateWithSharedMemory(int fd, std::size_t width, std::size_t height, OSType pixelFormatType,
                                             std::size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                             void* releaseRefCon, CVPixelBufferRef* pixelBufferOut);

namespace cv {
// For a sender that tells its receivers up front which memory its pictures
// will lie in: the working set (see SurfaceCache) of `count` surfaces for
// IOSurface-backed buffers that CVPixelBufferCreate makes of this size and
// format (default row alignment), with `current`'s surface among them when
// it is one of that size and there is room. New descriptors the caller
// owns; empty for a format without a geometry. `surfaceSize` gets each
// one's size.
std::vector<int> surfaceWorkingSet(CVPixelBufferRef current, std::size_t width, std::size_t height, OSType format,
                                   std::size_t count, std::size_t* surfaceSize);
}  // namespace cv
