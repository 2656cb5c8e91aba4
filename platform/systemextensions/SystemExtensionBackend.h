#pragma once
// Where the manager sends submitted requests: the system-extension service
// (ServiceClientBackend), or a fake in tests. The backend reports back through
// the request's deliver calls.

#include <memory>

class OSSystemExtensionRequest;

class SystemExtensionBackend {
 public:
  virtual ~SystemExtensionBackend() = default;
  virtual void submit(const std::shared_ptr<OSSystemExtensionRequest>& request) = 0;
};
