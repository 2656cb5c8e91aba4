#pragma once
// Immutable numbers. Each keeps either a 64-bit integer or a double, and the
// canonical type it was made with, as the platform reports it.

#include "platform/corefoundation/CFBase.h"

using CFNumberRef = const struct __CFNumber*;

enum CFNumberType : CFIndex {
  kCFNumberSInt8Type = 1,
  kCFNumberSInt16Type = 2,
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat32Type = 5,
  kCFNumberFloat64Type = 6,
  kCFNumberCharType = 7,
  kCFNumberShortType = 8,
  kCFNumberIntType = 9,
  kCFNumberLongType = 10,
  kCFNumberLongLongType = 11,
  kCFNumberFloatType = 12,
  kCFNumberDoubleType = 13,
  kCFNumberCFIndexType = 14,
  kCFNumberNSIntegerType = 15,
  kCFNumberCGFloatType = 16,
  kCFNumberMaxType = 16,
};

CFTypeID CFNumberGetTypeID();
// nullptr for a null value pointer or an unknown type.
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type, const void* valuePtr);
// The canonical type: C-named types map to their sized ones (int -> SInt32).
CFNumberType CFNumberGetType(CFNumberRef number);
// Writes the value converted to `type`; false when the conversion lost
// information (out of range, or a fraction dropped) or an argument is bad.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* valuePtr);

namespace cf {
Ref<CFNumberRef> makeNumber(SInt32 value);
Ref<CFNumberRef> makeNumber(SInt64 value);
Ref<CFNumberRef> makeNumber(Float64 value);
}  // namespace cf
