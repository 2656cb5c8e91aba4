#pragma once
// Format descriptions: what kind of media a sample holds. Only video ones
// are made here: codec (pixel format) and dimensions, plus optional
// extensions.

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFString.h"
#include "platform/corevideo/CVPixelBuffer.h"

using CMFormatDescriptionRef = const struct opaqueCMFormatDescription*;
using CMVideoFormatDescriptionRef = CMFormatDescriptionRef;
using CMMediaType = FourCharCode;
using CMVideoCodecType = FourCharCode;

inline constexpr CMMediaType kCMMediaType_Video = 0x76696465;  // 'vide'

struct CMVideoDimensions {
  SInt32 width;
  SInt32 height;
};

// Status codes, with the platform's values.
enum : OSStatus {
  kCMFormatDescriptionError_InvalidParameter = -12710,
  kCMFormatDescriptionError_AllocationFailed = -12711,
  kCMFormatDescriptionError_ValueNotAvailable = -12718,
};

CFTypeID CMFormatDescriptionGetTypeID();
// kCMFormatDescriptionError_InvalidParameter for a null out-pointer or a
// negative side. The extensions are copied.
OSStatus CMVideoFormatDescriptionCreate(CFAllocatorRef allocator, CMVideoCodecType codecType, SInt32 width,
                                        SInt32 height, CFDictionaryRef extensions,
                                        CMVideoFormatDescriptionRef* formatDescriptionOut);
// The buffer's pixel format and size.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                                      CMVideoFormatDescriptionRef* formatDescriptionOut);
// 0 / {0, 0} / nullptr for a null description.
FourCharCode CMFormatDescriptionGetMediaSubType(CMFormatDescriptionRef description);
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(CMVideoFormatDescriptionRef description);
// Same media type, subtype, dimensions and extensions (no extensions equals
// an empty set of them).
Boolean CMFormatDescriptionEqual(CMFormatDescriptionRef description1, CMFormatDescriptionRef description2);
// The buffer's pixel format and size are the description's.
Boolean CMVideoFormatDescriptionMatchesImageBuffer(CMVideoFormatDescriptionRef description,
                                                   CVImageBufferRef imageBuffer);
