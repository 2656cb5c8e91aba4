#include "platform/corefoundation/CFDictionary.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "common/Mutex.h"

namespace {

// CFRetain hands null back and CFRelease ignores it, so null keys and values pass through these
// callbacks.
const void* retainValue(CFAllocatorRef, const void* value) { return CFRetain(value); }
void releaseValue(CFAllocatorRef, const void* value) { CFRelease(value); }
Boolean equalValues(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode hashValue(const void* value) { return CFHash(value); }

}  // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, retainValue, releaseValue, CFCopyDescription, equalValues, hashValue};
// Strings here are immutable, so keeping a reference is as good as a copy.
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = kCFTypeDictionaryKeyCallBacks;
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retainValue, releaseValue, CFCopyDescription,
                                                                    equalValues};

struct __CFDictionary final : cf::Object {
  struct Entry {
    // Kept from insertion, so a search calls the equal callback just for entries whose hash
    // matches. A key must therefore not change its hash while it is stored.
    CFHashCode hash;
    const void* key;
    const void* value;
  };

  // The tables are copied, so the caller's need not outlive the call. A null table becomes one
  // with all members null, and each use tests its own member.
  __CFDictionary(const CFDictionaryKeyCallBacks* keys, const CFDictionaryValueCallBacks* values, bool mutableDict,
                 CFIndex capacity)
      : keyCallBacks(keys ? *keys : CFDictionaryKeyCallBacks{}),
        valueCallBacks(values ? *values : CFDictionaryValueCallBacks{}),
        mutableDictionary(mutableDict),
        capacity(capacity) {}
  // Takes no lock: this runs when the last reference is gone.
  ~__CFDictionary() override {
    for (const Entry& e : entries) drop(e);
  }
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFDictionary");
    return id;
  }
  CFTypeID typeID() const override { return type(); }

  std::string description() const override {
    std::string text = "{";
    for (const Entry& e : snapshot()) {
      text.append(" ")
          .append(describe(keyCallBacks.copyDescription, e.key))
          .append(" = ")
          .append(describe(valueCallBacks.copyDescription, e.value))
          .append(";");
    }
    return text + " }";
  }

  // Order does not matter: with equal counts, finding each of our keys in the other with an equal
  // value is enough, so {a=1, b=2} equals {b=2, a=1}. The two locks are taken one after the other,
  // not nested, so comparing a with b and b with a at once cannot deadlock on them.
  bool equals(const cf::Object& other) const override {
    const auto& o = static_cast<const __CFDictionary&>(other);
    const std::vector<Entry> mine = snapshot();
    if (static_cast<CFIndex>(mine.size()) != CFDictionaryGetCount(&o)) return false;
    for (const Entry& e : mine) {
      const void* theirs = nullptr;
      if (!CFDictionaryGetValueIfPresent(&o, e.key, &theirs)) return false;
      // Values are judged by this dictionary's callback; without one, by pointer.
      if (valueCallBacks.equal ? !valueCallBacks.equal(e.value, theirs) : e.value != theirs) return false;
    }
    return true;
  }

  // Equal dictionaries have equal counts, so this agrees with equals. The hash of a mutable
  // dictionary changes as keys come and go.
  CFHashCode hash() const override { return static_cast<CFHashCode>(CFDictionaryGetCount(this)); }

  static std::string describe(CFDictionaryCopyDescriptionCallBack copy, const void* value) {
    if (copy) {
      // The callback returns a reference we own; adopting it releases it once the text is copied
      // out.
      cf::Ref<CFStringRef> text = cf::adopt(copy(value));
      return cf::toStdString(text.get());
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", value);
    return text;
  }

  CFHashCode hashOf(const void* key) const {
    return keyCallBacks.hash ? keyCallBacks.hash(key) : reinterpret_cast<CFHashCode>(key);
  }
  bool sameKey(const Entry& e, CFHashCode h, const void* key) const {
    if (e.hash != h) return false;
    return keyCallBacks.equal ? keyCallBacks.equal(e.key, key) : e.key == key;
  }
  // With lock held. Linear: the dictionaries of this system hold a handful
  // of entries, and insertion order keeps descriptions stable.
  std::size_t find(const void* key) const REQUIRES(lock) {
    const CFHashCode h = hashOf(key);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (sameKey(entries[i], h, key)) return i;
    }
    // The size stands for "not found"; callers compare against it before they index.
    return entries.size();
  }
  // Takes the references an entry owns and stores what retain returned, which may differ from the
  // pointer passed in. Each result must end in entries or go to drop, or its references leak.
  Entry make(const void* key, const void* value) const {
    return {hashOf(key), keyCallBacks.retain ? keyCallBacks.retain(nullptr, key) : key,
            valueCallBacks.retain ? valueCallBacks.retain(nullptr, value) : value};
  }
  void drop(const Entry& e) const {
    if (keyCallBacks.release) keyCallBacks.release(nullptr, e.key);
    if (valueCallBacks.release) valueCallBacks.release(nullptr, e.value);
  }
  // The copied entries take no references of their own: the objects stay valid only while the
  // dictionary or another owner holds them.
  std::vector<Entry> snapshot() const {
    velmo::MutexLock guard(lock);
    return entries;
  }

  // Mode of a write: replace an existing value, add a new key, or both.
  void put(const void* key, const void* value, bool replace, bool add) {
    if (!mutableDictionary) return;
    // Retained before the lock is taken, so the retain callbacks do not run under it. From here
    // each path either stores fresh or passes it to old for release.
    Entry fresh = make(key, value);
    Entry old{};
    bool dropOld = false;
    {
      velmo::MutexLock guard(lock);
      const std::size_t at = find(key);
      if (at < entries.size()) {
        if (replace) {
          // The entry keeps its original key, as the platform does.
          old = entries[at];
          // With K1=V1 stored and an equal key K2=V2 coming in, the swap leaves fresh as K1=V2,
          // which is stored, and old as K2=V1, which is dropped.
          std::swap(fresh.key, old.key);
          entries[at] = fresh;
          dropOld = true;
        } else {
          // The stored value stays, and the references just taken for the new pair are given back.
          old = fresh;
          dropOld = true;
        }
      } else if (add && (capacity == 0 || static_cast<CFIndex>(entries.size()) < capacity)) {
        // The capacity limits new keys only: with capacity 2 and two entries, a replacement still
        // succeeds while a third key is dropped below.
        entries.push_back(fresh);
      } else {
        old = fresh;
        dropOld = true;
      }
    }
    if (dropOld) drop(old);  // outside the lock: releasing may run any destructor
  }

  const CFDictionaryKeyCallBacks keyCallBacks;
  const CFDictionaryValueCallBacks valueCallBacks;
  bool mutableDictionary;  // set once, before the dictionary is handed out
  const CFIndex capacity;
  mutable velmo::Mutex lock;
  std::vector<Entry> entries GUARDED_BY(lock);
};

CFTypeID CFDictionaryGetTypeID() { return __CFDictionary::type(); }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || ((!keys || !values) && numValues > 0)) return nullptr;
  // Mutable and unbounded while it is filled, since put ignores writes to an immutable dictionary.
  // A repeated key keeps its first key object and its last value.
  auto* dictionary = new __CFDictionary(keyCallBacks, valueCallBacks, true, 0);
  for (CFIndex i = 0; i < numValues; ++i) dictionary->put(keys[i], values[i], true, true);
  dictionary->mutableDictionary = false;
  return dictionary;
}

// The result is immutable even when the source is not, and keeps its callbacks and entry order. An
// empty source passes a count of 0, for which null arrays are accepted.
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef dictionary) {
  if (!dictionary) return nullptr;
  std::vector<const void*> keys, values;
  for (const auto& e : dictionary->snapshot()) {
    keys.push_back(e.key);
    values.push_back(e.value);
  }
  return CFDictionaryCreate(allocator, keys.data(), values.data(), static_cast<CFIndex>(keys.size()),
                            &dictionary->keyCallBacks, &dictionary->valueCallBacks);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  if (capacity < 0) return nullptr;
  return new __CFDictionary(keyCallBacks, valueCallBacks, true, capacity);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  if (!dictionary) return 0;
  velmo::MutexLock guard(dictionary->lock);
  return static_cast<CFIndex>(dictionary->entries.size());
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key, const void** value) {
  if (!dictionary) return false;
  velmo::MutexLock guard(dictionary->lock);
  const std::size_t at = dictionary->find(key);
  if (at == dictionary->entries.size()) return false;
  // Written only on a hit; on a miss the caller's variable keeps what it held.
  if (value) *value = dictionary->entries[at].value;
  return true;
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  const void* value = nullptr;
  // A key stored with a null value looks the same as a missing one here;
  // CFDictionaryGetValueIfPresent tells them apart.
  return CFDictionaryGetValueIfPresent(dictionary, key, &value) ? value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key) {
  return CFDictionaryGetValueIfPresent(dictionary, key, nullptr);
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  if (dictionary) dictionary->put(key, value, true, true);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key) {
  if (!dictionary || !dictionary->mutableDictionary) return;
  __CFDictionary::Entry removed{};
  {
    velmo::MutexLock guard(dictionary->lock);
    const std::size_t at = dictionary->find(key);
    if (at == dictionary->entries.size()) return;
    removed = dictionary->entries[at];
    // Erasing shifts the later entries down, which keeps their order. The references now belong to
    // removed and are given back after the lock is released.
    dictionary->entries.erase(dictionary->entries.begin() + static_cast<std::ptrdiff_t>(at));
  }
  dictionary->drop(removed);
}

namespace cf {
void forEach(CFDictionaryRef dictionary, const std::function<void(CFTypeRef key, CFTypeRef value)>& visit) {
  if (!dictionary || !visit) return;
  // The visitor may change the dictionary without disturbing this loop, but does not see entries
  // added meanwhile.
  for (const auto& e : dictionary->snapshot()) visit(e.key, e.value);
}
}  // namespace cf
