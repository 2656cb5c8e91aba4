#pragma once
// What the camera extension implements for its provider. The framework
// calls every operation on the provider's client queue.

#include <memory>
#include <optional>

#include "platform/coremediaio/CMIOExtensionClient.h"
#include "platform/coremediaio/CMIOExtensionProperty.h"
#include "platform/coremediaio/CMIOExtensionProviderProperties.h"
#include "platform/foundation/NSError.h"

class CMIOExtensionProviderSource {
 public:
  virtual ~CMIOExtensionProviderSource() = default;

  // connect(to:): a client process wants the provider's devices. False (with
  // `error` filled, when given) refuses it.
  virtual bool connect(const std::shared_ptr<CMIOExtensionClient>& client, NSError* error) = 0;
  // disconnect(from:): the client has gone.
  virtual void disconnect(const std::shared_ptr<CMIOExtensionClient>& client) = 0;
  virtual CMIOExtensionPropertySet availableProperties() = 0;
  // providerProperties(forProperties:): nothing (with `error`) on failure.
  virtual std::optional<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet& properties,
                                                                            NSError* error) = 0;
  virtual bool setProviderProperties(const CMIOExtensionProviderProperties& providerProperties, NSError* error) = 0;
};
