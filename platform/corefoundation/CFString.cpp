#include "platform/corefoundation/CFString.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

class String final : public cf::Object {
 public:
  explicit String(std::string text) : text_(std::move(text)) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFString");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override { return text_; }
  bool equals(const cf::Object& other) const override { return static_cast<const String&>(other).text_ == text_; }
  CFHashCode hash() const override { return std::hash<std::string>{}(text_); }
  const std::string& text() const { return text_; }

 private:
  const std::string text_;
};

const String* impl(CFStringRef string) { return reinterpret_cast<const String*>(string); }
CFStringRef ref(const String* string) { return reinterpret_cast<CFStringRef>(static_cast<const cf::Object*>(string)); }

}  // namespace

CFTypeID CFStringGetTypeID() { return String::type(); }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding) {
  return text ? ref(new String(text)) : nullptr;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex count, CFStringEncoding, Boolean) {
  if (!bytes && count > 0) return nullptr;
  return ref(new String(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count))));
}

CFIndex CFStringGetLength(CFStringRef string) {
  return string ? static_cast<CFIndex>(impl(string)->text().size()) : 0;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding) {
  if (!string || !buffer || bufferSize <= 0) return false;
  const std::string& text = impl(string)->text();
  if (static_cast<CFIndex>(text.size()) >= bufferSize) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

CFStringRef __CFStringMakeConstantString(const char* text) {
  // Constant strings are made once per text and never released.
  static std::mutex lock;
  static std::map<std::string, CFStringRef, std::less<>> constants;
  std::lock_guard guard(lock);
  auto found = constants.find(std::string_view(text));
  if (found != constants.end()) return found->second;
  CFStringRef made = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
  cf::markImmortal(made);
  constants.emplace(text, made);
  return made;
}

namespace cf {
std::string toStdString(CFStringRef string) { return string ? impl(string)->text() : std::string(); }
Ref<CFStringRef> makeString(std::string_view text) { return adopt(ref(new String(std::string(text)))); }
}  // namespace cf
