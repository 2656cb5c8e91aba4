#pragma once
// The camera extension's provider, as the framework knows it: it holds the
// devices and, once started as a service, publishes them to camera clients
// on a Unix socket (the camera service, ProviderService.h). A framework
// object, shared (std::shared_ptr); its source is borrowed: the source owns
// the provider and outlives it.
//
// Every source operation (provider, device and stream) is called on the
// client queue: the one given, or, when none is given, a serial queue of
// the framework's own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Mutex.h"
#include "platform/coremediaio/CMIOExtensionDevice.h"
#include "platform/coremediaio/CMIOExtensionProviderSource.h"
#include "platform/coremediaio/ChildList.h"
#include "platform/coremediaio/ProviderService.h"
#include "platform/coremediaio/wire/CameraServicePath.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/NSError.h"

class CMIOExtensionProvider {
 public:
  CMIOExtensionProvider(CMIOExtensionProviderSource& source, dispatch_queue_t clientQueue);
  // Stops the service, if it runs.
  ~CMIOExtensionProvider();
  CMIOExtensionProvider(const CMIOExtensionProvider&) = delete;
  CMIOExtensionProvider& operator=(const CMIOExtensionProvider&) = delete;

  CMIOExtensionProviderSource* source() const { return source_; }
  const dispatch_queue_t& clientQueue() const { return clientQueue_; }

  // False, with the reason, for a missing device or one that was already
  // added to this or another provider.
  bool addDevice(const std::shared_ptr<CMIOExtensionDevice>& device, NSError* error) {
    return devices_.add(device, error);
  }
  std::vector<std::shared_ptr<CMIOExtensionDevice>> devices() const { return devices_.all(); }

  // startServiceWithProvider: publishes the provider as the camera service
  // of the extension with the given bundle identifier (the stand-in does not
  // read the process's bundle yet): socket "<bundle identifier>.camera" in
  // the user's runtime folder (CameraServicePath.h). A failure is logged.
  static void startService(const std::shared_ptr<CMIOExtensionProvider>& provider, std::string_view bundleIdentifier);
  // The same, reporting a failure to the caller too.
  static bool startService(const std::shared_ptr<CMIOExtensionProvider>& provider, std::string_view bundleIdentifier,
                           NSError* error);
  // Ends the service: every client is disconnected (its streams stopped,
  // disconnect(from:) called) and the socket removed. Returns when no source
  // call of the service is left running. Not to be called on the client queue.
  static void stopService(const std::shared_ptr<CMIOExtensionProvider>& provider);
  // The service's socket, empty while no service runs.
  std::string serviceSocketPath() const;

 private:
  CMIOExtensionProviderSource* const source_;
  const dispatch_queue_t clientQueue_;

  cmio::ChildList<CMIOExtensionDevice> devices_{"device", "provider"};

  mutable velmo::Mutex serviceLock_;
  std::unique_ptr<cmio::ProviderService> service_ GUARDED_BY(serviceLock_);
};
