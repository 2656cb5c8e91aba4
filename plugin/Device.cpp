/*
 * Answers the property queries of a CoreMediaIO device: whether a property exists, whether it can
 * be set, how large it is, and reading or writing its value. Small predicates sort the selectors
 * into groups by value type, and the existence, settability and size queries are decided from
 * these groups alone, so they agree on what is known. Reading goes through its own switch, which
 * has to cover the same selectors. Only the selector of an address counts here; scope, element and
 * qualifier are ignored. Most values are fixed, while the master pid and the exclusion flag can be
 * written and read back.
 */
#include "plugin/Device.h"

#include <cstring>

#include "platform/coremediaio/CMIOHardwarePlugIn.h"
#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/foundation/NSLog.h"
#include "plugin/LogText.h"
#include "plugin/PropertyWriter.h"

using plugin::selectorName;

namespace {

// The device's texts, handed out as new strings.
const char* textFor(CMIOObjectPropertySelector selector) {
  // The null result doubles as the membership test for text properties, so a new text needs only a
  // case here to be found, sized and read.
  switch (selector) {
    case kCMIOObjectPropertyName:
      return "Camera (Velmo Room Device)";
    case kCMIOObjectPropertyManufacturer:
      return "Drexwerk";
    case kCMIOObjectPropertyElementCategoryName:
      return "catname";
    case kCMIOObjectPropertyElementNumberName:
      return "element number name";
    case kCMIODevicePropertyDeviceUID:
      return "CMIO Simple Device";
    case kCMIODevicePropertyModelUID:
      return "CMIO Simple Model";
    default:
      return nullptr;
  }
}

bool isFourByteValue(CMIOObjectPropertySelector selector) {
  // A selector added here is announced as present with a size of four bytes, so it also needs a
  // case in getPropertyDataWithAddress; otherwise reading it ends in the default branch. Signed
  // values such as the hog mode belong here too, since only the width matters.
  switch (selector) {
    case kCMIODevicePropertyTransportType:
    case kCMIODevicePropertyDeviceIsAlive:
    case kCMIODevicePropertyDeviceCanBeDefaultDevice:
    case kCMIODevicePropertyDeviceIsRunning:
    case kCMIODevicePropertyDeviceIsRunningSomewhere:
    case kCMIODevicePropertyDeviceHasChanged:
    case kCMIODevicePropertyLatency:
    case kCMIODevicePropertyHogMode:
    case kCMIODevicePropertyPlugIn:
    case kCMIODevicePropertyStreams:
    case kCMIODevicePropertyDeviceMaster:
    case kCMIODevicePropertyExcludeNonDALAccess:
      return true;
    default:
      return false;
  }
}

bool isOneByteValue(CMIOObjectPropertySelector selector) {
  return selector == kCMIODevicePropertyCanProcessAVCCommand || selector == kCMIODevicePropertyCanProcessRS422Command;
}

bool isSettable(CMIOObjectPropertySelector selector) {
  // Both are also four-byte values, which setPropertyDataWithAddress relies on when it copies
  // exactly four bytes for either.
  return selector == kCMIODevicePropertyDeviceMaster || selector == kCMIODevicePropertyExcludeNonDALAccess;
}

// Answered as absent without a log line.
bool isQuietlyAbsent(CMIOObjectPropertySelector selector) {
  return selector == kCMIODevicePropertyLinkedCoreAudioDeviceUID || selector == kCMIODevicePropertyStreamConfiguration;
}

}  // namespace

bool Device::hasPropertyWithAddress(CMIOObjectPropertyAddress address) {
  const auto selector = address.mSelector;
  if (textFor(selector) || isFourByteValue(selector) || isOneByteValue(selector)) return true;
  if (isQuietlyAbsent(selector)) return false;
  NSLog("DrexVideo: Device unhandled hasPropertyWithAddress for %@", selectorName(selector).get());
  return false;
}

bool Device::isPropertySettableWithAddress(CMIOObjectPropertyAddress address) {
  const auto selector = address.mSelector;
  if (isSettable(selector)) return true;
  // Known but read-only selectors are refused silently, which keeps the log line for selectors in
  // none of the groups.
  if (textFor(selector) || isFourByteValue(selector) || isOneByteValue(selector) || isQuietlyAbsent(selector)) {
    return false;
  }
  NSLog("DrexVideo: Device unhandled isPropertySettableWithAddress for %@", selectorName(selector).get());
  return false;
}

UInt32 Device::getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*) {
  const auto selector = address.mSelector;
  // Texts are handed out as references, so the size is that of a pointer (8 bytes on a 64-bit
  // system), not the length of the text.
  if (textFor(selector) || isQuietlyAbsent(selector)) return sizeof(CFTypeRef);
  if (isFourByteValue(selector)) return sizeof(UInt32);
  if (isOneByteValue(selector)) return sizeof(UInt8);
  NSLog("DrexVideo: Device unhandled getPropertyDataSizeWithAddress for %@", selectorName(selector).get());
  return 0;
}

OSStatus Device::getPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*, UInt32 dataSize,
                                            UInt32* dataUsed, void* data) {
  PropertyWriter out(dataSize, dataUsed, data);
  const auto selector = address.mSelector;
  // Texts are dealt with before the switch, which therefore has no cases for them. The writer gets
  // a function that makes the string, not a finished one; the captured pointer refers to a literal
  // and cannot dangle.
  if (const char* value = textFor(selector)) {
    return out.writeReference([value] { return plugin::ownedString(value); });
  }
  switch (selector) {
    case kCMIODevicePropertyTransportType:
      return out.write<UInt32>(kIOAudioDeviceTransportTypeBuiltIn);
    case kCMIODevicePropertyDeviceIsAlive:
    case kCMIODevicePropertyDeviceCanBeDefaultDevice:
    case kCMIODevicePropertyDeviceIsRunning:
    case kCMIODevicePropertyDeviceIsRunningSomewhere:
      return out.write<UInt32>(1);
    case kCMIODevicePropertyDeviceHasChanged:
    case kCMIODevicePropertyLatency:
      return out.write<UInt32>(0);
    case kCMIODevicePropertyHogMode:
      // The hog mode holds the pid of the owning process; -1 means that no process has exclusive
      // use.
      return out.write<SInt32>(-1);
    case kCMIODevicePropertyPlugIn:
      return out.write<UInt32>(pluginId());
    case kCMIODevicePropertyStreams:
      // The property is a list of stream ids, and this device writes a list of one. A second
      // stream would change the size reported for it as well.
      return out.write<UInt32>(streamId());
    case kCMIODevicePropertyDeviceMaster:
      return out.write<SInt32>(masterPid());
    case kCMIODevicePropertyExcludeNonDALAccess:
      // Reads back as 0 or 1 whatever number was written: setting 5 stores true, which is returned
      // here as 1.
      return out.write<UInt32>(excludeNonDALAccess() ? 1 : 0);
    case kCMIODevicePropertyCanProcessAVCCommand:
    case kCMIODevicePropertyCanProcessRS422Command:
      return out.write<UInt8>(0);
    case kCMIODevicePropertyStreamConfiguration:
      NSLog("DrexVideo: TODO kCMIODevicePropertyStreamConfiguration");
      return PropertyWriter::nothing();
    default:
      NSLog("DrexVideo: Device unhandled getPropertyDataWithAddress for %@", selectorName(selector).get());
      return PropertyWriter::nothing();
  }
}

OSStatus Device::setPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*, UInt32 dataSize,
                                            const void* data) {
  const auto selector = address.mSelector;
  if (!isSettable(selector)) {
    // A write to any other selector changes nothing and still returns success, so this log line is
    // its only trace.
    NSLog("DrexVideo: Device unhandled setPropertyDataWithAddress for %@", selectorName(selector).get());
    return kCMIOHardwareNoError;
  }
  // A larger buffer is accepted and only its first four bytes are used: 8 bytes pass, 2 bytes are
  // refused. Null data gets the same error.
  if (!data || dataSize < sizeof(UInt32)) return kCMIOHardwareBadPropertySizeError;
  if (selector == kCMIODevicePropertyDeviceMaster) {
    SInt32 pid = 0;
    // Copied bytewise because the caller's untyped pointer need not be aligned for an integer.
    std::memcpy(&pid, data, sizeof pid);
    setMasterPid(pid);
  } else {
    UInt32 value = 0;
    std::memcpy(&value, data, sizeof value);
    setExcludeNonDALAccess(value != 0);
  }
  return kCMIOHardwareNoError;
}
