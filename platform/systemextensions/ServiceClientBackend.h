#pragma once
// Sends requests to the system-extension service over its socket, starting
// the service first when none listens. Each request has a connection and a
// thread of its own that turns the service's messages into the request's
// deliver calls; the thread ends with the request.

#include <string>

#include "platform/systemextensions/SystemExtensionBackend.h"

class ServiceClientBackend : public SystemExtensionBackend {
 public:
  // Requests name the application at `applicationPath` as their requester
  // (default: the main bundle).
  explicit ServiceClientBackend(std::string applicationPath = "");

  void submit(const std::shared_ptr<OSSystemExtensionRequest>& request) override;

 private:
  const std::string applicationPath_;
};
