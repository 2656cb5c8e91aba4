#include "platform/corefoundation/CFArray.h"

#include <cstdio>
#include <vector>

#include "common/Mutex.h"

namespace {

const void* retainValue(CFAllocatorRef, const void* value) { return CFRetain(value); }
void releaseValue(CFAllocatorRef, const void* value) { CFRelease(value); }
Boolean equalValues(const void* a, const void* b) { return CFEqual(a, b); }

}  // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retainValue, releaseValue, CFCopyDescription, equalValues};

struct __CFArray final : cf::Object {
  // The table is copied, so the caller's need not outlive the array. A null table leaves every
  // callback empty: values are then stored without a retain, compared by address and described by
  // address.
  __CFArray(const CFArrayCallBacks* callBacks, bool mutableArray, CFIndex capacity)
      : callBacks(callBacks ? *callBacks : CFArrayCallBacks{}), mutableArray(mutableArray), capacity(capacity) {}
  ~__CFArray() override {
    for (const void* value : values) dropValue(value);
  }
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFArray");
    return id;
  }
  CFTypeID typeID() const override { return type(); }

  std::string description() const override {
    velmo::MutexLock guard(lock);
    std::string text = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) text += ", ";
      text += describe(values[i]);
    }
    return text + ")";
  }

  bool equals(const cf::Object& other) const override {
    // The cast is unchecked, so the caller must have made sure that the other object is an array
    // too.
    const auto& o = static_cast<const __CFArray&>(other);
    // The snapshots are taken one after the other, so two locks are never held together: comparing
    // an array with itself, or a with b while another thread compares b with a, cannot deadlock
    // here.
    const std::vector<const void*> mine = snapshot(), theirs = o.snapshot();
    if (mine.size() != theirs.size()) return false;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (!same(mine[i], theirs[i])) return false;
    }
    return true;
  }

  CFHashCode hash() const override {
    velmo::MutexLock guard(lock);
    // Equal arrays have equal counts and so equal hashes, as hashing requires. Different arrays of
    // the same length collide.
    return values.size();
  }

  std::string describe(const void* value) const {
    if (callBacks.copyDescription) {
      cf::Ref<CFStringRef> text = cf::adopt(callBacks.copyDescription(value));
      return cf::toStdString(text.get());
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", value);
    return text;
  }
  bool same(const void* a, const void* b) const { return callBacks.equal ? callBacks.equal(a, b) : a == b; }
  const void* keepValue(const void* value) const { return callBacks.retain ? callBacks.retain(nullptr, value) : value; }
  void dropValue(const void* value) const {
    if (callBacks.release) callBacks.release(nullptr, value);
  }
  std::vector<const void*> snapshot() const {
    velmo::MutexLock guard(lock);
    return values;
  }

  const CFArrayCallBacks callBacks;
  const bool mutableArray;
  const CFIndex capacity;
  // Guarded by lock: readers on other threads may see a mutable array change.
  mutable velmo::Mutex lock;
  std::vector<const void*> values GUARDED_BY(lock);
};

CFTypeID CFArrayGetTypeID() { return __CFArray::type(); }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
  // A null pointer is accepted with a count of 0 and gives an empty array.
  if (numValues < 0 || (!values && numValues > 0)) return nullptr;
  auto* array = new __CFArray(callBacks, false, 0);
  velmo::MutexLock guard(array->lock);  // not shared yet; held so the analysis sees every write locked
  array->values.reserve(static_cast<std::size_t>(numValues));
  for (CFIndex i = 0; i < numValues; ++i) array->values.push_back(array->keepValue(values[i]));
  return array;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks* callBacks) {
  if (capacity < 0) return nullptr;
  return new __CFArray(callBacks, true, capacity);
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  if (!array) return 0;
  velmo::MutexLock guard(array->lock);
  return static_cast<CFIndex>(array->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  if (!array || index < 0) return nullptr;
  velmo::MutexLock guard(array->lock);
  return static_cast<std::size_t>(index) < array->values.size() ? array->values[static_cast<std::size_t>(index)]
                                                                : nullptr;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  if (!array || !array->mutableArray) return;
  velmo::MutexLock guard(array->lock);
  // Capacity 0 means no limit; with capacity 2 a third append is silently ignored. The check comes
  // before keepValue(), so a refused value is not retained.
  if (array->capacity > 0 && static_cast<CFIndex>(array->values.size()) >= array->capacity) return;
  array->values.push_back(array->keepValue(value));
}
