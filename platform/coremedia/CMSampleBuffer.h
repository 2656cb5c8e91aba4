#pragma once
// Sample buffers: one picture (an image buffer), its format description and
// its timing. The buffer keeps its own references to both. Sample buffers
// also bear attachments (CMSetAttachment), which the camera frameworks use
// for per-sample values such as sequence numbers.

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFString.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremedia/CMTime.h"
#include "platform/corevideo/CVPixelBuffer.h"

using CMSampleBufferRef = struct opaqueCMSampleBuffer*;
using CMItemCount = CFIndex;
using CMItemIndex = CFIndex;

#pragma pack(push, 4)
struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
};
#pragma pack(pop)

inline constexpr CMSampleTimingInfo kCMTimingInfoInvalid = {kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};

// Status codes, with the platform's values.
enum : OSStatus {
  kCMSampleBufferError_AllocationFailed = -12730,
  kCMSampleBufferError_RequiredParameterMissing = -12731,
  kCMSampleBufferError_AlreadyHasDataBuffer = -12732,
  kCMSampleBufferError_BufferNotReady = -12733,
  kCMSampleBufferError_SampleIndexOutOfRange = -12734,
  kCMSampleBufferError_BufferHasNoSampleSizes = -12735,
  kCMSampleBufferError_BufferHasNoSampleTimingInfo = -12736,
  kCMSampleBufferError_ArrayTooSmall = -12737,
  kCMSampleBufferError_InvalidEntryCount = -12738,
  kCMSampleBufferError_CannotSubdivide = -12739,
  kCMSampleBufferError_SampleTimingInfoInvalid = -12740,
  kCMSampleBufferError_InvalidMediaTypeForOperation = -12741,
  kCMSampleBufferError_InvalidSampleData = -12742,
  kCMSampleBufferError_InvalidMediaFormat = -12743,
  kCMSampleBufferError_Invalidated = -12744,
};

using CMSampleBufferMakeDataReadyCallback = OSStatus (*)(CMSampleBufferRef sbuf, void* makeDataReadyRefcon);

CFTypeID CMSampleBufferGetTypeID();
// kCMSampleBufferError_RequiredParameterMissing for a null image buffer,
// format description, timing or out-pointer;
// kCMSampleBufferError_InvalidMediaFormat when the description does not
// match the image buffer's pixel format and size.
OSStatus CMSampleBufferCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer, Boolean dataReady,
                                            CMSampleBufferMakeDataReadyCallback makeDataReadyCallback,
                                            void* makeDataReadyRefcon, CMVideoFormatDescriptionRef formatDescription,
                                            const CMSampleTimingInfo* sampleTiming, CMSampleBufferRef* sampleBufferOut);

// Borrowed; nullptr for a null sample buffer.
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
// kCMTimeInvalid for a null sample buffer.
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sbuf);

// Attachments. Sample buffers are the only attachment bearers here; other
// targets are ignored (nullptr from CMGetAttachment).
using CMAttachmentBearerRef = CFTypeRef;
using CMAttachmentMode = UInt32;
enum : CMAttachmentMode {
  kCMAttachmentMode_ShouldNotPropagate = 0,
  kCMAttachmentMode_ShouldPropagate = 1,
};
// The value is retained; a null value removes the key.
void CMSetAttachment(CMAttachmentBearerRef target, CFStringRef key, CFTypeRef value, CMAttachmentMode attachmentMode);
// Borrowed; attachmentModeOut may be null.
CFTypeRef CMGetAttachment(CMAttachmentBearerRef target, CFStringRef key, CMAttachmentMode* attachmentModeOut);
void CMRemoveAttachment(CMAttachmentBearerRef target, CFStringRef key);
