/*
 * Maps each provider property to its key in the inherited dictionary, where the values live; a
 * property that is missing or not text reads as nothing, and setting nothing removes it.
 */
#include "platform/coremediaio/CMIOExtensionProviderProperties.h"

std::optional<std::string> CMIOExtensionProviderProperties::name() const {
  return cmio::stringProperty(dictionary_, CMIOExtensionPropertyProviderName);
}
std::optional<std::string> CMIOExtensionProviderProperties::manufacturer() const {
  return cmio::stringProperty(dictionary_, CMIOExtensionPropertyProviderManufacturer);
}
void CMIOExtensionProviderProperties::setManufacturer(std::optional<std::string> manufacturer) {
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyProviderManufacturer, manufacturer);
}
