#pragma once
// What the camera extension implements for a stream. The framework calls
// every operation on the provider's client queue.

#include <memory>
#include <optional>
#include <vector>

#include "platform/coremediaio/CMIOExtensionClient.h"
#include "platform/coremediaio/CMIOExtensionProperty.h"
#include "platform/coremediaio/CMIOExtensionStreamFormat.h"
#include "platform/coremediaio/CMIOExtensionStreamProperties.h"
#include "platform/foundation/NSError.h"

class CMIOExtensionStreamSource {
 public:
  virtual ~CMIOExtensionStreamSource() = default;

  virtual std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() = 0;
  virtual CMIOExtensionPropertySet availableProperties() = 0;
  // streamProperties(forProperties:): nothing (with `error`) on failure.
  virtual std::optional<CMIOExtensionStreamProperties> streamProperties(const CMIOExtensionPropertySet& properties,
                                                                        NSError* error) = 0;
  virtual bool setStreamProperties(const CMIOExtensionStreamProperties& streamProperties, NSError* error) = 0;
  // authorizedToStartStream(for:): asked before each client's start.
  virtual bool authorizedToStartStream(const std::shared_ptr<CMIOExtensionClient>& client) = 0;
  // The framework shares one running stream among its clients: startStream
  // is called when the first client starts the stream (and again for the
  // next one when it refused), stopStream once the last of the clients that
  // stream it stops or goes away. A client that starts or stops while
  // others stream reaches neither.
  virtual bool startStream(NSError* error) = 0;
  virtual bool stopStream(NSError* error) = 0;
};
