/*
 * Makes a sample buffer for a picture and hangs two numbers on it as attachments, which the two
 * getters read back from the same keys. The numbers are unsigned for callers but stored as signed
 * CFNumbers of the same width, so writer and reader must keep the matching pair of casts. A buffer
 * with no such attachment is answered with a default value, not an error.
 */
#include "platform/coremediaio/CMIOSampleBuffer.h"

#include "platform/corefoundation/CFNumber.h"

const CFStringRef kCMIOSampleBufferAttachmentKey_SequenceNumber =
    CFSTR("com.apple.cmio.buffer_attachment.sequence_number");
const CFStringRef kCMIOSampleBufferAttachmentKey_DiscontinuityFlags =
    CFSTR("com.apple.cmio.buffer_attachment.discontinuity_flags");

OSStatus CMIOSampleBufferCreateForImageBuffer(CFAllocatorRef allocator, CVImageBufferRef imageBuffer,
                                              CMVideoFormatDescriptionRef formatDescription,
                                              const CMSampleTimingInfo* sampleTiming, UInt64 sequenceNumber,
                                              UInt32 discontinuityFlags, CMSampleBufferRef* sBufOut) {
  cf::Ref<CMSampleBufferRef> buffer;
  // With a null sBufOut the create call gets a null out-pointer too, and its status is returned
  // before anything is attached.
  const OSStatus status =
      CMSampleBufferCreateForImageBuffer(allocator, imageBuffer, true, nullptr, nullptr, formatDescription,
                                         sampleTiming, sBufOut ? buffer.put() : nullptr);
  if (status != noErr) return status;
  // The cast keeps the bit pattern: kCMIOInvalidSequenceNumber is stored as -1 and comes back as
  // ~0.
  const auto number = static_cast<SInt64>(sequenceNumber);
  const auto flags = static_cast<SInt32>(discontinuityFlags);
  auto numberValue = cf::adopt(CFNumberCreate(nullptr, kCFNumberSInt64Type, &number));
  auto flagsValue = cf::adopt(CFNumberCreate(nullptr, kCFNumberSInt32Type, &flags));
  CMSetAttachment(buffer.get(), kCMIOSampleBufferAttachmentKey_SequenceNumber, numberValue.get(),
                  kCMAttachmentMode_ShouldNotPropagate);
  CMSetAttachment(buffer.get(), kCMIOSampleBufferAttachmentKey_DiscontinuityFlags, flagsValue.get(),
                  kCMAttachmentMode_ShouldNotPropagate);
  *sBufOut = buffer.release();
  return noErr;
}

UInt64 CMIOSampleBufferGetSequenceNumber(CMSampleBufferRef sbuf) {
  auto number = static_cast<CFNumberRef>(CMGetAttachment(sbuf, kCMIOSampleBufferAttachmentKey_SequenceNumber, nullptr));
  SInt64 value = 0;
  // The attachment is borrowed from the buffer, so it is not released here.
  if (!number || !CFNumberGetValue(number, kCFNumberSInt64Type, &value)) return kCMIOInvalidSequenceNumber;
  return static_cast<UInt64>(value);
}

UInt32 CMIOSampleBufferGetDiscontinuityFlags(CMSampleBufferRef sbuf) {
  auto number =
      static_cast<CFNumberRef>(CMGetAttachment(sbuf, kCMIOSampleBufferAttachmentKey_DiscontinuityFlags, nullptr));
  SInt32 value = 0;
  if (!number || !CFNumberGetValue(number, kCFNumberSInt32Type, &value)) return kCMIOSampleBufferNoDiscontinuities;
  return static_cast<UInt32>(value);
}
