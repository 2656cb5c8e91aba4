#pragma once
// The threads that run queue work. Jobs of a higher quality of service are
// taken first, so a user-interactive frame tick never waits behind bulk work.

#include <functional>

#include "platform/dispatch/dispatch.h"

namespace dispatch {

class WorkerPool {
 public:
  static WorkerPool& shared();
  void post(dispatch_qos_class_t qos, std::function<void()> job);
};

}  // namespace dispatch
