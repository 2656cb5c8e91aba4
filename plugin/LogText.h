#pragma once
// "%@" arguments for the plug-in's log lines: a string object that lives for
// the statement that logs it.

#include <string>

#include "platform/corefoundation/CFString.h"
#include "plugin/ObjectStore.h"

namespace plugin {

inline cf::Ref<CFStringRef> text(const std::string& value) { return cf::makeString(value); }
inline cf::Ref<CFStringRef> selectorName(CMIOObjectPropertySelector selector) {
  return cf::makeString(ObjectStore::StringFromPropertySelector(selector));
}
// A new string the host then owns, as a property value.
inline CFTypeRef ownedString(const char* value) {
  return CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8);
}

}  // namespace plugin
