#pragma once
// Sample buffers as a plug-in's stream makes them: a picture with its format
// and timing, numbered by a sequence number and flagged with discontinuities.

#include "platform/coremedia/CMSampleBuffer.h"

inline constexpr UInt32 kCMIOSampleBufferNoDiscontinuities = 0;
inline constexpr UInt32 kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity = 1u << 0;
inline constexpr UInt64 kCMIOInvalidSequenceNumber = ~0ull;

// Attachment keys under which the number and the flags travel.
extern const CFStringRef kCMIOSampleBufferAttachmentKey_SequenceNumber;
extern const CFStringRef kCMIOSampleBufferAttachmentKey_DiscontinuityFlags;

// As CMSampleBufferCreateForImageBuffer (data ready), with the number and
// flags attached. Its status codes.
OSStatus CMIOSampleBufferCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                              CMVideoFormatDescriptionRef formatDescription,
                                              const CMSampleTimingInfo* sampleTiming, UInt64 sequenceNumber,
                                              UInt32 discontinuityFlags, CMSampleBufferRef* sBufOut);
// kCMIOInvalidSequenceNumber when none is attached.
UInt64 CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef sbuf);
UInt32 CMIOSampleBufferGetDiscontinuityFlags(CMSampleBufferRef sbuf);
// The number after `sequenceNumber`: the invalid number wraps to 0.
inline UInt64 CMIOGetNextSequenceNumber(UInt64 sequenceNumber) {
  return sequenceNumber == kCMIOInvalidSequenceNumber ? 0 : sequenceNumber + 1;
}
