#include "platform/corefoundation/CFUUID.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "common/Mutex.h"

struct __CFUUID final : cf::Object {
  explicit __CFUUID(const std::array<UInt8, 16>& bytes) : bytes(bytes) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFUUID");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override {
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
  }
  bool equals(const cf::Object& other) const override { return static_cast<const __CFUUID&>(other).bytes == bytes; }
  CFHashCode hash() const override {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const std::array<UInt8, 16> bytes;
};

namespace {

std::array<UInt8, 16> fromBytes(const CFUUIDBytes& b) {
  std::array<UInt8, 16> out;
  // Relies on CFUUIDBytes being exactly 16 bytes without padding, which the header asserts.
  std::memcpy(out.data(), &b, 16);
  return out;
}

}  // namespace

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
  std::array<UInt8, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from got until all 16 are filled. Any other error yields nullptr.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    got += static_cast<std::size_t>(n);
  }
  // Only the upper four bits are replaced: 0xAB becomes 0x4B.
  bytes[6] = static_cast<UInt8>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10 and the lower six stay random: 0xFF becomes 0xBF.
  bytes[8] = static_cast<UInt8>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return new __CFUUID(bytes);
}

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef allocator, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13,
                                UInt8 b14, UInt8 b15) {
  return CFUUIDCreateFromUUIDBytes(allocator, {b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15});
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) { return new __CFUUID(fromBytes(bytes)); }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
  // Never destroyed, so the constants stay reachable and usable at exit.
  struct Table {
    velmo::Mutex lock;
    std::map<std::array<UInt8, 16>, CFUUIDRef> constants GUARDED_BY(lock);
  };
  static Table* const table = new Table();
  const std::array<UInt8, 16> bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  // Covers lookup and insertion together, so one value never gets two objects.
  velmo::MutexLock guard(table->lock);
  auto found = table->constants.find(bytes);
  if (found != table->constants.end()) return found->second;
  auto* made = new __CFUUID(bytes);
  cf::markImmortal(made);
  table->constants.emplace(bytes, made);
  return made;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  CFUUIDBytes out{};
  // A null uuid leaves the zero-initialised result untouched.
  if (uuid) std::memcpy(&out, uuid->bytes.data(), 16);
  return out;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
  return uuid ? cf::makeString(uuid->description()).release() : nullptr;
}
