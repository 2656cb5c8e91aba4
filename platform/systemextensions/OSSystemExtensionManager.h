#pragma once
// The process's one system-extension manager: it hands submitted requests to
// the system-extension service and holds them until they end.

#include <memory>
#include <set>

#include "common/Mutex.h"
#include "platform/systemextensions/OSSystemExtensionRequest.h"
#include "platform/systemextensions/SystemExtensionBackend.h"

class OSSystemExtensionManager {
 public:
  static OSSystemExtensionManager& sharedManager();

  void submitRequest(const std::shared_ptr<OSSystemExtensionRequest>& request);

  // Called by a request once its delegate has heard the end.
  void requestEnded(const std::shared_ptr<OSSystemExtensionRequest>& request);
  // Requests submitted and not yet ended.
  std::size_t activeRequestCount() const;

  // Tests only: another backend (nullptr: the service again).
  void setBackendForTesting(std::shared_ptr<SystemExtensionBackend> backend);

 private:
  OSSystemExtensionManager() = default;
  std::shared_ptr<SystemExtensionBackend> backend();

  mutable velmo::Mutex lock_;
  std::shared_ptr<SystemExtensionBackend> backend_ GUARDED_BY(lock_);
  std::set<std::shared_ptr<OSSystemExtensionRequest>> active_ GUARDED_BY(lock_);
};
