#pragma once
// The children a framework object holds: a provider's devices, a device's
// streams. A child belongs to one parent at a time and is added once; the
// parent keeps it for its own life.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "platform/coremediaio/CMIOExtensionError.h"
#include "platform/foundation/NSError.h"

namespace cmio {

// Child has an std::atomic<bool> added_ that it lets ChildList set.
template <class Child>
class ChildList {
 public:
  // The kinds of child and parent, as the errors name them ("stream", "device").
  ChildList(std::string childKind, std::string parentKind)
      : childKind_(std::move(childKind)), parentKind_(std::move(parentKind)) {}

  // False, with the reason, for a missing child or one that was already
  // added to this or another parent.
  bool add(const std::shared_ptr<Child>& child, NSError* error) EXCLUDES(lock_) {
    if (!child) return failed(error, CMIOExtensionErrorInvalidArgument, "No " + childKind_ + " to add");
    velmo::MutexLock guard(lock_);
    if (std::find(children_.begin(), children_.end(), child) != children_.end()) {
      return failed(error, CMIOExtensionErrorAlreadyAdded,
                    "The " + childKind_ + " was already added to this " + parentKind_);
    }
    if (child->added_.exchange(true)) {
      return failed(error, CMIOExtensionErrorInvalidArgument,
                    "The " + childKind_ + " belongs to another " + parentKind_);
    }
    children_.push_back(child);
    return true;
  }

  std::vector<std::shared_ptr<Child>> all() const EXCLUDES(lock_) {
    velmo::MutexLock guard(lock_);
    return children_;
  }

 private:
  static bool failed(NSError* error, long code, std::string text) {
    if (error) *error = NSError{CMIOExtensionErrorDomain, code, std::move(text)};
    return false;
  }

  const std::string childKind_;
  const std::string parentKind_;
  mutable velmo::Mutex lock_;
  std::vector<std::shared_ptr<Child>> children_ GUARDED_BY(lock_);
};

}  // namespace cmio
