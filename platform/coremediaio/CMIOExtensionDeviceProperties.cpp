/*
 * Gives typed access to a device's model and transport type. Both live in the record's
 * dictionary_, not in fields of their own, so a getter and its setter must use the same key and
 * value type.
 */
#include "platform/coremediaio/CMIOExtensionDeviceProperties.h"

std::optional<std::string> CMIOExtensionDeviceProperties::model() const {
  return cmio::stringProperty(dictionary_, CMIOExtensionPropertyDeviceModel);
}
void CMIOExtensionDeviceProperties::setModel(std::optional<std::string> model) {
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyDeviceModel, model);
}
std::optional<std::int64_t> CMIOExtensionDeviceProperties::transportType() const {
  return cmio::integerProperty(dictionary_, CMIOExtensionPropertyDeviceTransportType);
}
void CMIOExtensionDeviceProperties::setTransportType(std::optional<std::int64_t> transportType) {
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyDeviceTransportType, transportType);
}
