/*
 * Sends exits through a replaceable handler kept under a lock.
 */
#include "host/ProcessExit.h"

#include <cstdlib>

#include "common/Mutex.h"

namespace host {
namespace {
velmo::Mutex lock;
std::function<void(int)> handler GUARDED_BY(lock);
}  // namespace

void exitProcess(int status) {
  std::function<void(int)> current;
  {
    velmo::MutexLock guard(lock);
    // The copy lets the handler run after the lock is released, so it may itself call
    // setExitHandlerForTesting().
    current = handler;
  }
  if (!current) std::exit(status);
  current(status);
}

void setExitHandlerForTesting(std::function<void(int)> replacement) {
  velmo::MutexLock guard(lock);
  handler = std::move(replacement);
}

}  // namespace host
