/*
 * Keeps one process-wide flag behind the generic property calls of the system object. Both calls
 * pass checkAddress first, then check sizes and pointers, and touch the atomic flag last, so a
 * rejected write changes nothing. A second atomic holds a status that tests can force on writes;
 * reads do not look at it.
 */
#include "platform/coremediaio/CMIOHardwareSystem.h"

#include <atomic>
#include <cstring>

namespace {

// Per process, as on the home platform: the setting is the process's own.
std::atomic<UInt32> allowScreenCaptureDevices{0};
std::atomic<OSStatus> forcedWriteStatus{kCMIOHardwareNoError};

// The object is checked before the address pointer, so an unknown object reports a bad object even
// when the address is null.
OSStatus checkAddress(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address) {
  if (objectID != kCMIOObjectSystemObject) return kCMIOHardwareBadObjectError;
  if (address == nullptr) return kCMIOHardwareIllegalOperationError;
  if (address->mSelector != kCMIOHardwarePropertyAllowScreenCaptureDevices ||
      address->mScope != kCMIOObjectPropertyScopeGlobal || address->mElement != kCMIOObjectPropertyElementMain) {
    return kCMIOHardwareUnknownPropertyError;
  }
  return kCMIOHardwareNoError;
}

}  // namespace

OSStatus CMIOObjectSetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   const void* data) {
  (void)qualifierData;
  if (const OSStatus status = checkAddress(objectID, address); status != kCMIOHardwareNoError) return status;
  if (qualifierDataSize != 0 || dataSize != sizeof(UInt32)) return kCMIOHardwareBadPropertySizeError;
  if (data == nullptr) return kCMIOHardwareIllegalOperationError;
  // This comes after the argument checks, so a malformed write still reports its own error while a
  // status is forced.
  if (const OSStatus forced = forcedWriteStatus.load(); forced != kCMIOHardwareNoError) return forced;
  UInt32 value;
  // Copied bytewise because the caller's pointer need not be aligned for a UInt32.
  std::memcpy(&value, data, sizeof value);
  // Stored as 0 or 1: a write of 5 reads back as 1.
  allowScreenCaptureDevices.store(value != 0 ? 1 : 0);
  return kCMIOHardwareNoError;
}

OSStatus CMIOObjectGetPropertyData(CMIOObjectID objectID, const CMIOObjectPropertyAddress* address,
                                   UInt32 qualifierDataSize, const void* qualifierData, UInt32 dataSize,
                                   UInt32* dataUsed, void* data) {
  (void)qualifierDataSize;
  (void)qualifierData;
  if (const OSStatus status = checkAddress(objectID, address); status != kCMIOHardwareNoError) return status;
  // A larger buffer is accepted here, unlike in a write, which needs the exact size; just four
  // bytes are filled and reported.
  if (dataSize < sizeof(UInt32)) return kCMIOHardwareBadPropertySizeError;
  if (data == nullptr || dataUsed == nullptr) return kCMIOHardwareIllegalOperationError;
  const UInt32 value = allowScreenCaptureDevices.load();
  std::memcpy(data, &value, sizeof value);
  *dataUsed = sizeof value;
  return kCMIOHardwareNoError;
}

void cmio::setSystemObjectWriteStatusForTesting(OSStatus status) { forcedWriteStatus.store(status); }
