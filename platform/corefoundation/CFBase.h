#pragma once
// Reference-counted platform objects: every Create/Copy call returns a
// reference the caller owns and gives back with CFRelease. C++ code holds
// them in cf::Ref so that it never releases by hand.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

using Boolean = unsigned char;
using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt8 = std::int8_t;
using SInt16 = std::int16_t;
using SInt32 = std::int32_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
using OSStatus = SInt32;
using OSType = UInt32;
using FourCharCode = UInt32;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFOptionFlags = unsigned long;

inline constexpr OSStatus noErr = 0;

using CFTypeRef = const void*;
using CFAllocatorRef = const struct __CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

struct CFRange {
  CFIndex location;
  CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return {location, length}; }

namespace cf {

// Base of every reference-counted platform object. The count is atomic, so
// references may be retained and released on any thread.
class Object {
 public:
  Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;

  virtual CFTypeID typeID() const = 0;
  // What "%@" prints for this object.
  virtual std::string description() const;
  virtual bool equals(const Object& other) const { return this == &other; }
  virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }

  // Both do nothing for a constant (see markImmortal), as on the home
  // platform: callers may release a constant they were handed as if they
  // owned a reference.
  void retain() const {
    if (!immortal_.load(std::memory_order_relaxed)) count_.fetch_add(1, std::memory_order_relaxed);
  }
  // Returns true when this was the last reference (the object is then gone).
  bool release() const;
  CFIndex retainCount() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend void markImmortal(CFTypeRef object);

  mutable std::atomic<CFIndex> count_{1};
  mutable std::atomic<bool> immortal_{false};
};

// Type ids handed out once per object type at first use.
CFTypeID registerType(const char* name);
const char* typeName(CFTypeID id);

// Live platform objects, for leak checks in tests.
long liveObjectCount();
// Makes an object a process-lifetime constant: left out of the live count,
// and never freed however often it is released.
void markImmortal(CFTypeRef object);

}  // namespace cf

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
CFTypeID CFGetTypeID(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef object);

namespace cf {

// Owning handle of one platform reference. `adopt` takes over a reference the
// caller owns (from Create/Copy); `retain` adds one (for borrowed references).
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  static Ref adopt(T object) { return Ref(object); }
  static Ref retain(T object) {
    if (object) CFRetain(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) {
    if (object_) CFRetain(object_);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_) CFRelease(object_);
  }

  T get() const { return object_; }
  // For references to C++ classes (NSColor, paragraph styles, contexts).
  T operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller, who then owns it.
  T release() { return std::exchange(object_, nullptr); }
  void reset() { *this = Ref(); }
  // For Create calls with an out-parameter: `CVPixelBufferCreate(..., ref.put())`.
  T* put() {
    reset();
    return &object_;
  }
  friend bool operator==(const Ref& a, const Ref& b) { return a.object_ == b.object_; }

 private:
  explicit Ref(T object) : object_(object) {}
  T object_ = nullptr;
};

template <class T>
Ref<T> adopt(T object) {
  return Ref<T>::adopt(object);
}

// Downcast of an opaque reference to the object behind it.
template <class Impl>
Impl* object_cast(CFTypeRef ref) {
  return static_cast<Impl*>(const_cast<Object*>(static_cast<const Object*>(ref)));
}

}  // namespace cf
