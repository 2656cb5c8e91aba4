#pragma once
// What the camera extension implements for a device. The framework calls
// every operation on the provider's client queue.

#include <optional>

#include "platform/coremediaio/CMIOExtensionDeviceProperties.h"
#include "platform/coremediaio/CMIOExtensionProperty.h"
#include "platform/foundation/NSError.h"

class CMIOExtensionDeviceSource {
 public:
  virtual ~CMIOExtensionDeviceSource() = default;

  virtual CMIOExtensionPropertySet availableProperties() = 0;
  // deviceProperties(forProperties:): nothing (with `error`) on failure.
  virtual std::optional<CMIOExtensionDeviceProperties> deviceProperties(const CMIOExtensionPropertySet& properties,
                                                                        NSError* error) = 0;
  virtual bool setDeviceProperties(const CMIOExtensionDeviceProperties& deviceProperties, NSError* error) = 0;
};
