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
std::optional<bool> CMIOExtensionDeviceProperties::isSuspended() const {
  const auto value = cmio::integerProperty(dictionary_, CMIOExtensionPropertyDeviceIsSuspended);
  if (!value) return std::nullopt;
  return *value != 0;
}
void CMIOExtensionDeviceProperties::setSuspended(std::optional<bool> suspended) {
  std::optional<std::int64_t> value;
  if (suspended) value = *suspended ? 1 : 0;
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyDeviceIsSuspended, value);
}
std::optional<std::string> CMIOExtensionDeviceProperties::linkedCoreAudioDeviceUID() const {
  return cmio::stringProperty(dictionary_, CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID);
}
void CMIOExtensionDeviceProperties::setLinkedCoreAudioDeviceUID(std::optional<std::string> uid) {
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyDeviceLinkedCoreAudioDeviceUID, uid);
}
void CMIOExtensionDeviceProperties::setPropertyState(std::optional<CMIOExtensionPropertyState> state,
                                                     const CMIOExtensionProperty& property) {
  if (state) {
    dictionary_.insert_or_assign(property, std::move(*state));
  } else {
    dictionary_.erase(property);
  }
}
