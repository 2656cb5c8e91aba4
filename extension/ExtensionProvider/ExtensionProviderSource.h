#pragma once
// The camera extension's provider: owns the one camera device, reports the
// manufacturer and is told when client processes come and go.

#include <memory>

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "platform/coremediaio/CMIOExtensionProvider.h"
#include "platform/coremediaio/CMIOExtensionProviderSource.h"

class ExtensionProviderSource final : public CMIOExtensionProviderSource {
 public:
  // `clientQueue` null: the framework calls the sources on a queue of its own.
  explicit ExtensionProviderSource(dispatch_queue_t clientQueue);

  std::shared_ptr<CMIOExtensionProvider> provider;
  std::shared_ptr<ExtensionDeviceSource> deviceSource;

  bool connect(const std::shared_ptr<CMIOExtensionClient>& client, NSError* error) override;
  void disconnect(const std::shared_ptr<CMIOExtensionClient>& client) override;
  CMIOExtensionPropertySet availableProperties() override;
  std::optional<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet& properties,
                                                                    NSError* error) override;
  bool setProviderProperties(const CMIOExtensionProviderProperties& providerProperties, NSError* error) override;
};
