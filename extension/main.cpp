// The camera extension's entry point: creates the provider, publishes it as
// the camera service and serves it from the main thread's run loop for the
// rest of the process's life.

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/foundation/NSBundle.h"

namespace {
// The one provider source, kept for the life of the process.
ExtensionProviderSource* providerSource = nullptr;
}  // namespace

int main() {
  providerSource = new ExtensionProviderSource(nullptr);
  // The service is named after the bundle the program was installed in.
  const std::string identifier = NSBundle::mainBundle().bundleIdentifier().value_or("com.Tavick.RoomDevice");
  CMIOExtensionProvider::startService(providerSource->provider, identifier);
  CFRunLoopRun();
  return 0;
}
