// velmo-camera: the camera client program. Everything but the signals and
// the terminal lives in CameraTool, which tests drive directly.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/camera-client/StopSignals.h"
#include "tools/velmo-camera/CameraTool.h"

namespace {
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::puts("velmo-camera " VELMO_PACKAGE_VERSION);
    return 0;
  }
  velmo::camera::handleStopSignals([](int) { stopRequested.store(true); });
  std::signal(SIGPIPE, SIG_IGN);

  velmo::camera::ToolIo io;
  io.progressInPlace = ::isatty(STDERR_FILENO) == 1;
  io.stop = &stopRequested;
  return velmo::camera::runCameraTool(std::vector<std::string>(argv + 1, argv + argc), io);
}
