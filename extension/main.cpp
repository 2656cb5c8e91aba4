// The camera extension's entry point: creates the provider, publishes it as
// the camera service and serves it from the main thread's run loop for the
// rest of the process's life. Asked only for its help or its version, it
// answers and ends before anything starts.

#include <cstdio>
#include <cstring>

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/foundation/NSBundle.h"

namespace {
// The one provider source, kept for the life of the process.
ExtensionProviderSource* providerSource = nullptr;

const char* kHelp =
    "usage: com.Tavick.RoomDevice\n"
    "The Velmo Room Device camera extension. The system-extension service (velmo-sysextd) starts it\n"
    "from the copy it installed; it publishes its camera service (com.Tavick.RoomDevice.camera in the\n"
    "runtime folder) and receives the sender's frames from 127.0.0.1:8001.\n"
    "  --help      this text\n"
    "  --version   the extension's version\n";
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("com.Tavick.RoomDevice " VELMO_BUNDLE_VERSION " (velmo-camera " VELMO_PACKAGE_VERSION ")");
    return 0;
  }
  providerSource = new ExtensionProviderSource(nullptr);
  // The service is named after the bundle the program was installed in.
  const std::string identifier = NSBundle::mainBundle().bundleIdentifier().value_or("com.Tavick.RoomDevice");
  CMIOExtensionProvider::startService(providerSource->provider, identifier);
  CFRunLoopRun();
  return 0;
}
