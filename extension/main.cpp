// The camera extension's entry point: creates the provider, publishes it as
// the camera service and serves it from the main thread's run loop for the
// rest of the process's life.

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "platform/corefoundation/CFRunLoop.h"

namespace {
// The one provider source, kept for the life of the process.
ExtensionProviderSource* providerSource = nullptr;
}  // namespace

int main() {
  providerSource = new ExtensionProviderSource(nullptr);
  CMIOExtensionProvider::startService(providerSource->provider);
  CFRunLoopRun();
  return 0;
}
