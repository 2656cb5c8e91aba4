#pragma once
// Writes one property value into a host's buffer, only when it fits: the
// object's data queries stay free of size arithmetic and never overrun.

#include <cstring>
#include <type_traits>

#include "platform/corefoundation/CFBase.h"
#include "platform/coremediaio/CMIOHardwareObject.h"

class PropertyWriter {
 public:
  PropertyWriter(UInt32 dataSize, UInt32* dataUsed, void* data)
      : dataSize_(dataSize), dataUsed_(dataUsed), data_(data) {
    *dataUsed_ = 0;
  }

  // Plain values (numbers, ranges).
  template <class T>
  OSStatus write(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (dataSize_ < sizeof(T)) return kCMIOHardwareBadPropertySizeError;
    std::memcpy(data_, &value, sizeof(T));
    *dataUsed_ = sizeof(T);
    return kCMIOHardwareNoError;
  }
  // An object reference the caller then owns. `make` runs only when the
  // reference fits, so nothing is created for a buffer that is too small.
  template <class Make>
  OSStatus writeReference(Make&& make) {
    if (dataSize_ < sizeof(CFTypeRef)) return kCMIOHardwareBadPropertySizeError;
    const CFTypeRef reference = make();
    std::memcpy(data_, &reference, sizeof reference);
    *dataUsed_ = sizeof reference;
    return kCMIOHardwareNoError;
  }
  // Nothing written, 0 used.
  static OSStatus nothing() { return kCMIOHardwareNoError; }

 private:
  const UInt32 dataSize_;
  UInt32* const dataUsed_;
  void* const data_;
};
