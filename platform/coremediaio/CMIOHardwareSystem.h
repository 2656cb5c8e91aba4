#pragma once
// The camera system object (kCMIOObjectSystemObject) as a camera-using
// process sees it, with the one property the host writes: whether the
// process is shown screen-capture camera devices.

#include "platform/coremediaio/CMIOHardwareObject.h"

enum : CMIOObjectPropertySelector {
  kCMIOHardwarePropertyAllowScreenCaptureDevices = 0x79657320,  // 'yes ': UInt32, 1 allows them
};

// Writes a property of an object. The system object knows
// kCMIOHardwarePropertyAllowScreenCaptureDevices in the global scope, main
// element, as one UInt32 with no qualifier.
OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data);
// Reads it back: `dataUsed` receives the bytes written to `data`.
OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   UInt32* dataUsed, void* data);

namespace cmio {
// Tests only: every later write of the system object fails with `status`
// (kCMIOHardwareNoError restores normal writes). The value is left as it was.
void setSystemObjectWriteStatusForTesting(OSStatus status);
}  // namespace cmio
