#pragma once
// What the plug-in's objects (plug-in, device, stream) answer to the host's
// property queries. Each decides on the selector alone; scope, element and
// qualifier are ignored. A selector an object does not know: false from the
// two questions, size 0, nothing written (0 bytes used), nothing changed,
// each with one "unhandled" log line.

#include <atomic>

#include "platform/coremediaio/CMIOHardwareObject.h"

class PropertyObject {
 public:
  virtual ~PropertyObject() = default;

  // The class name the entry points' log lines show ("Device").
  virtual const char* className() const = 0;

  virtual bool hasPropertyWithAddress(CMIOObjectPropertyAddress address) = 0;
  virtual bool isPropertySettableWithAddress(CMIOObjectPropertyAddress address) = 0;
  virtual UInt32 getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                                const void* qualifierData) = 0;
  // Writes the value into `data` and its length into *dataUsed. A buffer
  // smaller than the value gets nothing (0 used) and
  // kCMIOHardwareBadPropertySizeError; otherwise kCMIOHardwareNoError.
  virtual OSStatus getPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                              const void* qualifierData, UInt32 dataSize, UInt32* dataUsed,
                                              void* data) = 0;
  // kCMIOHardwareBadPropertySizeError when a settable value does not fit in
  // `dataSize`; otherwise kCMIOHardwareNoError, changed or not.
  virtual OSStatus setPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                              const void* qualifierData, UInt32 dataSize, const void* data) = 0;

  CMIOObjectID objectId() const { return objectId_.load(); }
  void setObjectId(CMIOObjectID id) { objectId_.store(id); }

 private:
  std::atomic<CMIOObjectID> objectId_{0};  // set once at initialisation, read from any host thread
};
