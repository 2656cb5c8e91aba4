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
    const auto& o = static_cast<const __CFArray&>(other);
    const std::vector<const void*> mine = snapshot(), theirs = o.snapshot();
    if (mine.size() != theirs.size()) return false;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (!same(mine[i], theirs[i])) return false;
    }
    return true;
  }

  CFHashCode hash() const override {
    velmo::MutexLock guard(lock);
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
  const void* keepValue(const void* value) const {
    return callBacks.retain ? callBacks.retain(nullptr, value) : value;
  }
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

namespace {

bool validRange(CFArrayRef array, CFRange range, std::size_t count) {
  return array && range.location >= 0 && range.length >= 0 &&
         static_cast<std::size_t>(range.location + range.length) <= count;
}

}  // namespace

CFTypeID CFArrayGetTypeID() { return __CFArray::type(); }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
  if (numValues < 0 || (!values && numValues > 0)) return nullptr;
  auto* array = new __CFArray(callBacks, false, 0);
  velmo::MutexLock guard(array->lock);  // not shared yet; held so the analysis sees every write locked
  array->values.reserve(static_cast<std::size_t>(numValues));
  for (CFIndex i = 0; i < numValues; ++i) array->values.push_back(array->keepValue(values[i]));
  return array;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef array) {
  if (!array) return nullptr;
  auto* copy = new __CFArray(&array->callBacks, false, 0);
  velmo::MutexLock guard(copy->lock);  // not shared yet; held so the analysis sees every write locked
  for (const void* value : array->snapshot()) copy->values.push_back(copy->keepValue(value));
  return copy;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks* callBacks) {
  if (capacity < 0) return nullptr;
  return new __CFArray(callBacks, true, capacity);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex capacity, CFArrayRef array) {
  if (!array || capacity < 0) return nullptr;
  std::vector<const void*> values = array->snapshot();
  if (capacity > 0 && static_cast<CFIndex>(values.size()) > capacity) return nullptr;
  auto* copy = new __CFArray(&array->callBacks, true, capacity);
  velmo::MutexLock guard(copy->lock);  // not shared yet; held so the analysis sees every write locked
  for (const void* value : values) copy->values.push_back(copy->keepValue(value));
  return copy;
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

Boolean CFArrayContainsValue(CFArrayRef array, CFRange range, const void* value) {
  if (!array) return false;
  const std::vector<const void*> values = array->snapshot();
  if (!validRange(array, range, values.size())) return false;
  for (CFIndex i = range.location; i < range.location + range.length; ++i) {
    if (array->same(values[static_cast<std::size_t>(i)], value)) return true;
  }
  return false;
}

void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier, void* context) {
  if (!array || !applier) return;
  // A snapshot, so the applier may touch the array without deadlocking.
  const std::vector<const void*> values = array->snapshot();
  if (!validRange(array, range, values.size())) return;
  for (CFIndex i = range.location; i < range.location + range.length; ++i) {
    applier(values[static_cast<std::size_t>(i)], context);
  }
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  if (!array) return;
  CFArrayInsertValueAtIndex(array, CFArrayGetCount(array), value);
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef array, CFIndex index, const void* value) {
  if (!array || !array->mutableArray || index < 0) return;
  velmo::MutexLock guard(array->lock);
  if (static_cast<std::size_t>(index) > array->values.size()) return;
  if (array->capacity > 0 && static_cast<CFIndex>(array->values.size()) >= array->capacity) return;
  array->values.insert(array->values.begin() + index, array->keepValue(value));
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef array, CFIndex index) {
  if (!array || !array->mutableArray || index < 0) return;
  const void* removed = nullptr;
  {
    velmo::MutexLock guard(array->lock);
    if (static_cast<std::size_t>(index) >= array->values.size()) return;
    removed = array->values[static_cast<std::size_t>(index)];
    array->values.erase(array->values.begin() + index);
  }
  array->dropValue(removed);  // outside the lock: releasing may run any destructor
}

void CFArrayRemoveAllValues(CFMutableArrayRef array) {
  if (!array || !array->mutableArray) return;
  std::vector<const void*> removed;
  {
    velmo::MutexLock guard(array->lock);
    removed.swap(array->values);
  }
  for (const void* value : removed) array->dropValue(value);
}
