#pragma once
// The properties a device reports or a client sets. Made from a dictionary
// of property states (usually empty); the typed fields read and write the
// same dictionary, which also carries keys that have no field.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/coremediaio/CMIOExtensionPropertyState.h"

class CMIOExtensionDeviceProperties {
 public:
  explicit CMIOExtensionDeviceProperties(CMIOExtensionPropertyStateDictionary dictionary = {})
      : dictionary_(std::move(dictionary)) {}

  std::optional<std::string> model() const;
  void setModel(std::optional<std::string> model);
  // A transport type code, such as 'virt' (kIOAudioDeviceTransportTypeVirtual).
  std::optional<std::int64_t> transportType() const;
  void setTransportType(std::optional<std::int64_t> transportType);
  std::optional<bool> isSuspended() const;
  void setSuspended(std::optional<bool> suspended);
  std::optional<std::string> linkedCoreAudioDeviceUID() const;
  void setLinkedCoreAudioDeviceUID(std::optional<std::string> uid);

  const CMIOExtensionPropertyStateDictionary& propertiesDictionary() const { return dictionary_; }
  void setPropertiesDictionary(CMIOExtensionPropertyStateDictionary dictionary) { dictionary_ = std::move(dictionary); }
  // Nothing removes the key.
  void setPropertyState(std::optional<CMIOExtensionPropertyState> state, const CMIOExtensionProperty& property);

 private:
  CMIOExtensionPropertyStateDictionary dictionary_;
};
