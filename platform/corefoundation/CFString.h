#pragma once
// Immutable UTF-8 strings.

#include <cstdarg>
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
using CFDictionaryRef = const struct __CFDictionary*;

// printf conversions plus %@, which prints a platform object's description
// ("(null)" for nullptr). formatOptions is accepted and ignored. The argument
// list must match the conversions, as with printf. Positional arguments and
// %n are not supported (%n prints nothing).
CFStringRef CFStringCreateWithFormat(CFAllocatorRef allocator, CFDictionaryRef formatOptions, CFStringRef format, ...);
CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef allocator, CFDictionaryRef formatOptions,
                                                 CFStringRef format, va_list arguments);
// The text "%@" prints for an object; nullptr for nullptr.
CFStringRef CFCopyDescription(CFTypeRef object);
// Writes the description and a newline to standard error.
void CFShow(CFTypeRef object);

// The text of a constant string that lives as long as the process.
CFStringRef __CFStringMakeConstantString(const char* text);
#define CFSTR(text) __CFStringMakeConstantString("" text "")

namespace cf {
// The UTF-8 text of a string (empty for nullptr).
std::string toStdString(CFStringRef string);
// A new string the caller owns.
Ref<CFStringRef> makeString(std::string_view text);
// The "%@" text of any object; "(null)" for nullptr.
std::string describe(CFTypeRef object);
// CFStringCreateWithFormat's formatting, for C++ callers.
std::string format(const char* format, ...);
std::string formatArguments(const char* format, va_list arguments);
}  // namespace cf
