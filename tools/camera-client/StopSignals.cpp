/*
 * Sets up stop signals either to be waited for or to run a handler.
 */
#include "tools/camera-client/StopSignals.h"

#include <pthread.h>

namespace velmo::camera {

sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return signals;
}

void handleStopSignals(void (*handler)(int)) {
  // No SA_RESTART is set, so a signal can end a blocking call with EINTR.
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace velmo::camera
