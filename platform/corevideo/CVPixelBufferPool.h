#pragma once
// Pools of pixel buffers of one geometry. A buffer released by everyone goes
// back to its pool and is handed out again; buffers idle for longer than the
// maximum age (default 1 s) are freed, down to the minimum count. A buffer
// outlives its pool safely: its memory is then simply freed.

#include <cstddef>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/corevideo/CVReturn.h"

using CVPixelBufferPoolRef = struct __CVPixelBufferPool*;

// Pool attributes: a CFNumber count, and a CFNumber age in seconds (0 keeps
// idle buffers for ever).
inline const CFStringRef kCVPixelBufferPoolMinimumBufferCountKey = CFSTR("MinimumBufferCount");
inline const CFStringRef kCVPixelBufferPoolMaximumBufferAgeKey = CFSTR("MaximumBufferAge");

// The pixel-buffer attributes must give width, height and pixel format
// (kCVReturnInvalidPixelBufferAttributes otherwise; an unsupported format is
// kCVReturnInvalidPixelFormat); they are also what each buffer is made with.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator, CFDictionaryRef poolAttributes,
                                 CFDictionaryRef pixelBufferAttributes, CVPixelBufferPoolRef* poolOut);
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pool,
                                            CVPixelBufferRef* pixelBufferOut);
