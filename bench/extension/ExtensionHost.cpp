// The camera extension's provider in a process of its own, as the extension
// program runs it, with the frame tick's mode chosen on the command line, so
// that bench_extension_end_to_end can set the free-running tick against the
// aligned one under the same conditions.
//
//   bench_extension_host [--free-running]

#include <cstdio>
#include <memory>
#include <string>

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "platform/corefoundation/CFRunLoop.h"

int main(int argc, char** argv) {
  bool freeRunning = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--free-running") {
      freeRunning = true;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: bench_extension_host [--free-running]\n"
          "Publishes the camera extension's provider as the camera service com.Tavick.RoomDevice in\n"
          "VELMO_PLATFORM_RUNTIME_DIR and serves it until killed. --free-running: the frame tick runs\n"
          "free of the sender instead of aligning its phase with the frames' arrival.\n");
      return 0;
    } else {
      std::fprintf(stderr, "bench_extension_host: unknown argument %s (see --help)\n", arg.c_str());
      return 1;
    }
  }
  auto source = std::make_unique<ExtensionProviderSource>(nullptr);
  // Set before the service is up, so before any stream start reads it.
  source->deviceSource->alignTickPhase = !freeRunning;
  NSError error;
  if (!CMIOExtensionProvider::startService(source->provider, "com.Tavick.RoomDevice", &error)) {
    std::fprintf(stderr, "bench_extension_host: cannot start the camera service: %s\n",
                 error.localizedDescription.c_str());
    return 1;
  }
  CFRunLoopRun();
  return 0;
}
