/*
 * Records each submitted request as active, then passes it to a backend made on first use. The
 * active set's shared references keep requests alive until they report their end.
 */
#include "platform/systemextensions/OSSystemExtensionManager.h"

#include "platform/systemextensions/ServiceClientBackend.h"

OSSystemExtensionManager& OSSystemExtensionManager::sharedManager() {
  // Never destroyed: requests may end while the process exits.
  static auto* manager = new OSSystemExtensionManager();
  return *manager;
}

std::shared_ptr<SystemExtensionBackend> OSSystemExtensionManager::backend() {
  velmo::MutexLock guard(lock_);
  if (!backend_) backend_ = std::make_shared<ServiceClientBackend>();
  // Returns a shared reference, so a backend replaced meanwhile lives until its caller is done.
  return backend_;
}

void OSSystemExtensionManager::submitRequest(const std::shared_ptr<OSSystemExtensionRequest>& request) {
  if (!request) return;
  {
    // Recorded before submit, since a request that ended first would be inserted after its erase
    // and stay active. The lock is let go because backend() takes it too.
    velmo::MutexLock guard(lock_);
    active_.insert(request);
  }
  backend()->submit(request);
}

void OSSystemExtensionManager::requestEnded(const std::shared_ptr<OSSystemExtensionRequest>& request) {
  velmo::MutexLock guard(lock_);
  active_.erase(request);
}

std::size_t OSSystemExtensionManager::activeRequestCount() const {
  velmo::MutexLock guard(lock_);
  return active_.size();
}

void OSSystemExtensionManager::setBackendForTesting(std::shared_ptr<SystemExtensionBackend> backend) {
  velmo::MutexLock guard(lock_);
  backend_ = std::move(backend);
}
