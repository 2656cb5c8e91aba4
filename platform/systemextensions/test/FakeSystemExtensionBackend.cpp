/*
 * Records submitted requests under a lock and returns them as a copy, which stays intact while
 * more arrive.
 */
#include "platform/systemextensions/test/FakeSystemExtensionBackend.h"

void FakeSystemExtensionBackend::submit(const std::shared_ptr<OSSystemExtensionRequest>& request) {
  velmo::MutexLock guard(lock_);
  submitted_.push_back(request);
}

std::vector<std::shared_ptr<OSSystemExtensionRequest>> FakeSystemExtensionBackend::submitted() const {
  velmo::MutexLock guard(lock_);
  return submitted_;
}
