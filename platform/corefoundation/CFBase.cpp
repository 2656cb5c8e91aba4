#include "platform/corefoundation/CFBase.h"

#include <cstdio>
#include <vector>

#include "common/Mutex.h"

namespace cf {
namespace {

std::atomic<long> liveObjects{0};

struct TypeRegistry {
  velmo::Mutex lock;
  // Slot 0 is taken from the start, so registered ids begin at 1 and CFGetTypeID can answer 0 for
  // null.
  std::vector<const char*> names GUARDED_BY(lock){"CFType"};
};
TypeRegistry& registry() {
  static TypeRegistry instance;
  return instance;
}

}  // namespace

Object::Object() { liveObjects.fetch_add(1, std::memory_order_relaxed); }

std::string Object::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<%s %p>", typeName(typeID()), static_cast<const void*>(this));
  return text;
}

bool Object::release() const {
  if (immortal_.load(std::memory_order_relaxed)) return false;
  // fetch_sub returns the count before the decrement, so 1 means the last reference. acq_rel makes
  // what other threads wrote before their release visible to the delete.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  liveObjects.fetch_sub(1, std::memory_order_relaxed);
  delete this;
  return true;
}

CFTypeID registerType(const char* name) {
  auto& r = registry();
  velmo::MutexLock guard(r.lock);
  // The table keeps the pointer, not the text, so name must stay valid as long as the process.
  r.names.push_back(name);
  return r.names.size() - 1;
}

const char* typeName(CFTypeID id) {
  auto& r = registry();
  velmo::MutexLock guard(r.lock);
  return id < r.names.size() ? r.names[id] : "CFType";
}

long liveObjectCount() { return liveObjects.load(std::memory_order_relaxed); }

void markImmortal(CFTypeRef object) {
  if (!object) return;
  // Marked before it is published, so relaxed order serves every later reader.
  if (!static_cast<const Object*>(object)->immortal_.exchange(true, std::memory_order_relaxed)) {
    // Reached on the first marking alone; a second call must not lower the count again.
    liveObjects.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace cf

CFTypeRef CFRetain(CFTypeRef object) {
  if (object) static_cast<const cf::Object*>(object)->retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object) static_cast<const cf::Object*>(object)->release();
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  return object ? static_cast<const cf::Object*>(object)->retainCount() : 0;
}

CFTypeID CFGetTypeID(CFTypeRef object) { return object ? static_cast<const cf::Object*>(object)->typeID() : 0; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b) return false;
  auto* x = static_cast<const cf::Object*>(a);
  auto* y = static_cast<const cf::Object*>(b);
  // Types are compared first because overrides of equals cast the other object to their own class
  // unchecked.
  return x->typeID() == y->typeID() && x->equals(*y);
}

CFHashCode CFHash(CFTypeRef object) { return object ? static_cast<const cf::Object*>(object)->hash() : 0; }
