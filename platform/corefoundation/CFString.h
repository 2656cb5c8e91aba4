#pragma once
// Immutable UTF-8 strings.

#include <string>
#include <string_view>

#include "platform/corefoundation/CFBase.h"

using CFStringRef = const struct __CFString*;
using CFStringEncoding = UInt32;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

CFTypeID CFStringGetTypeID();
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex count,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFIndex CFStringGetLength(CFStringRef string);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// The text of a constant string that lives as long as the process.
CFStringRef __CFStringMakeConstantString(const char* text);
#define CFSTR(text) __CFStringMakeConstantString("" text "")

namespace cf {
// The UTF-8 text of a string (empty for nullptr).
std::string toStdString(CFStringRef string);
// A new string the caller owns.
Ref<CFStringRef> makeString(std::string_view text);
}  // namespace cf
