#pragma once
// Pixel buffers: one picture in memory, single plane ("chunky") formats.
// Buffers made with kCVPixelBufferIOSurfacePropertiesKey live in shared
// memory that another process maps without a copy (CVPixelBufferSurface.h
// has the Linux calls that hand it over).

#include <cstddef>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFString.h"
#include "platform/corevideo/CVReturn.h"

using CVBufferRef = struct __CVBuffer*;
using CVImageBufferRef = CVBufferRef;
using CVPixelBufferRef = CVImageBufferRef;
using CVOptionFlags = UInt64;
using CVPixelBufferLockFlags = CVOptionFlags;

// Supported pixel formats (four-character codes, first character highest).
inline constexpr OSType kCVPixelFormatType_422YpCbCr8 = 0x32767579;       // '2vuy': Cb Y'0 Cr Y'1, 2 bytes/pixel
inline constexpr OSType kCVPixelFormatType_422YpCbCr8_yuvs = 0x79757673;  // 'yuvs': Y'0 Cb Y'1 Cr, 2 bytes/pixel
inline constexpr OSType kCVPixelFormatType_32BGRA = 0x42475241;           // 'BGRA', 4 bytes/pixel
inline constexpr OSType kCVPixelFormatType_32ARGB = 0x00000020;           // 4 bytes/pixel, alpha first
inline constexpr OSType kCVPixelFormatType_32RGBA = 0x52474241;           // 'RGBA', 4 bytes/pixel

inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 0x00000001;

// Attribute keys. Width, height and pixel format are read by pools; bytes
// per row alignment by both; the presence of the surface-properties key
// (any value) asks for shared memory. The compatibility keys are accepted:
// every buffer here can back a bitmap context.
inline const CFStringRef kCVPixelBufferPixelFormatTypeKey = CFSTR("PixelFormatType");
inline const CFStringRef kCVPixelBufferWidthKey = CFSTR("Width");
inline const CFStringRef kCVPixelBufferHeightKey = CFSTR("Height");
inline const CFStringRef kCVPixelBufferBytesPerRowAlignmentKey = CFSTR("BytesPerRowAlignment");
inline const CFStringRef kCVPixelBufferIOSurfacePropertiesKey = CFSTR("IOSurfaceProperties");
inline const CFStringRef kCVPixelBufferCGImageCompatibilityKey = CFSTR("CGImageCompatibility");
inline const CFStringRef kCVPixelBufferCGBitmapContextCompatibilityKey = CFSTR("CGBitmapContextCompatibility");

CFTypeID CVPixelBufferGetTypeID();

// kCVReturnInvalidArgument for a null out-pointer or a zero side,
// kCVReturnInvalidPixelFormat for an unsupported format,
// kCVReturnInvalidSize for a side above 32768, kCVReturnAllocationFailed when
// no memory can be had. The pixels are not cleared.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, std::size_t width, std::size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);

using CVPixelBufferReleaseBytesCallback = void (*)(void* releaseRefCon, const void* baseAddress);
// A buffer over the caller's memory; the callback runs when the buffer goes.
CVReturn CVPixelBufferCreateWithBytes(CFAllocatorRef allocator, std::size_t width, std::size_t height,
                                      OSType pixelFormatType, void* baseAddress, std::size_t bytesPerRow,
                                      CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
                                      CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);

// Read-only buffers refuse a lock without kCVPixelBufferLock_ReadOnly, and an
// unlock without a lock is refused (kCVReturnInvalidArgument).
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags unlockFlags);

// nullptr / 0 for a null buffer.
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
// Chunky buffers have no planes, but answer for plane 0 with the whole
// picture so that code written for planes works on them; other planes give
// nullptr / 0.
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, std::size_t planeIndex);
std::size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, std::size_t planeIndex);
std::size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, std::size_t planeIndex);
