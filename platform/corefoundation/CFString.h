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
CFIndex CFStringGetLength(CFStringRef string);

// The text "%@" prints for an object; nullptr for nullptr.
CFStringRef CFCopyDescription(CFTypeRef object);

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
// printf conversions plus %@, which prints a platform object's description
// ("(null)" for nullptr), as NSLog formats. The argument list must match the
// conversions, as with printf. Positional arguments and %n are not supported
// (%n prints nothing).
std::string format(const char* format, ...);
std::string formatArguments(const char* format, va_list arguments);
}  // namespace cf
