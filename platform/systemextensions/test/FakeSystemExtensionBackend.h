#pragma once
// A system-extension service inside the test: it keeps what was submitted,
// and the test reports back through each request's deliver calls.

#include <memory>
#include <vector>

#include "common/Mutex.h"
#include "platform/systemextensions/OSSystemExtensionRequest.h"
#include "platform/systemextensions/SystemExtensionBackend.h"

class FakeSystemExtensionBackend : public SystemExtensionBackend {
 public:
  void submit(const std::shared_ptr<OSSystemExtensionRequest>& request) override;
  std::vector<std::shared_ptr<OSSystemExtensionRequest>> submitted() const;

 private:
  mutable velmo::Mutex lock_;
  std::vector<std::shared_ptr<OSSystemExtensionRequest>> submitted_ GUARDED_BY(lock_);
};
