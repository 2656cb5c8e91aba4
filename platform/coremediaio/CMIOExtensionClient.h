#pragma once
// A process that uses the provider's camera: what the provider source is
// told on connect(to:) and disconnect(from:). Framework objects are shared
// (std::shared_ptr); a client object stays the same from connect to
// disconnect.

#include <sys/types.h>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFUUID.h"

class CMIOExtensionClient {
 public:
  // A new client identifier is made for every connection.
  explicit CMIOExtensionClient(pid_t pid);

  // The client's process, from the socket's peer credentials.
  pid_t pid() const { return pid_; }
  // Borrowed; lives as long as the client object.
  CFUUIDRef clientID() const { return clientID_.get(); }

 private:
  const pid_t pid_;
  const cf::Ref<CFUUIDRef> clientID_;
};
