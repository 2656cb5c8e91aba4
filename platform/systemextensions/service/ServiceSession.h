#pragma once
// One client of the system-extension service (an application's request, or
// the control program), as the service answers it.

#include "platform/systemextensions/ServiceMessage.h"

namespace systemextensions {

class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  virtual void send(const Message& message) = 0;
};

}  // namespace systemextensions
