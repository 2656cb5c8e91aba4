#pragma once
// A process that uses the provider's camera: what the provider source is
// told on connect(to:) and disconnect(from:). Framework objects are shared
// (std::shared_ptr); a client object stays the same from connect to
// disconnect.

#include <sys/types.h>

class CMIOExtensionClient {
 public:
  explicit CMIOExtensionClient(pid_t pid);

  // The client's process, from the socket's peer credentials.
  pid_t pid() const { return pid_; }

 private:
  const pid_t pid_;
};
