#include "platform/coremediaio/CMIOExtensionProviderProperties.h"

std::optional<std::string> CMIOExtensionProviderProperties::name() const {
  return cmio::stringProperty(dictionary_, CMIOExtensionPropertyProviderName);
}
void CMIOExtensionProviderProperties::setName(std::optional<std::string> name) {
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyProviderName, name);
}
std::optional<std::string> CMIOExtensionProviderProperties::manufacturer() const {
  return cmio::stringProperty(dictionary_, CMIOExtensionPropertyProviderManufacturer);
}
void CMIOExtensionProviderProperties::setManufacturer(std::optional<std::string> manufacturer) {
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyProviderManufacturer, manufacturer);
}
void CMIOExtensionProviderProperties::setPropertyState(std::optional<CMIOExtensionPropertyState> state,
                                                       const CMIOExtensionProperty& property) {
  if (state) {
    dictionary_.insert_or_assign(property, std::move(*state));
  } else {
    dictionary_.erase(property);
  }
}
