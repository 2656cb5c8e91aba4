/*
 * Builds a device from its name, identifiers and source, retaining the CFUUID but keeping only a
 * plain pointer to the source.
 */
#include "platform/coremediaio/CMIOExtensionDevice.h"

CMIOExtensionDevice::CMIOExtensionDevice(std::string localizedName, CFUUIDRef deviceID,
                                         std::optional<std::string> legacyDeviceID, CMIOExtensionDeviceSource& source)
    : localizedName_(std::move(localizedName)),
      deviceID_(cf::Ref<CFUUIDRef>::retain(deviceID)),
      legacyDeviceID_(std::move(legacyDeviceID)),
      source_(&source) {}
