#pragma once
// Ordered collections of references. With kCFTypeArrayCallBacks the array
// retains what it holds and releases it when the value leaves or the array
// goes; with null callbacks it stores the pointers as they are.

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFString.h"

using CFArrayRef = const struct __CFArray*;
using CFMutableArrayRef = struct __CFArray*;

using CFArrayRetainCallBack = const void* (*)(CFAllocatorRef allocator, const void* value);
using CFArrayReleaseCallBack = void (*)(CFAllocatorRef allocator, const void* value);
using CFArrayCopyDescriptionCallBack = CFStringRef (*)(const void* value);
using CFArrayEqualCallBack = Boolean (*)(const void* value1, const void* value2);

struct CFArrayCallBacks {
  CFIndex version;
  CFArrayRetainCallBack retain;
  CFArrayReleaseCallBack release;
  CFArrayCopyDescriptionCallBack copyDescription;
  CFArrayEqualCallBack equal;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeID CFArrayGetTypeID();
// nullptr when `values` is null while numValues > 0, or numValues < 0.
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks);
// capacity 0 means unbounded; otherwise appends past it are refused.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
// Borrowed; nullptr when the index is out of range.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
// Mutation of an array made immutable is ignored.
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
