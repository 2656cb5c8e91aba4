#pragma once
// The properties a provider reports or a client sets. Made from a dictionary
// of property states (usually empty); the typed fields read and write the
// same dictionary, which also carries keys that have no field.

#include <optional>
#include <string>

#include "platform/coremediaio/CMIOExtensionPropertyState.h"

class CMIOExtensionProviderProperties {
 public:
  explicit CMIOExtensionProviderProperties(CMIOExtensionPropertyStateDictionary dictionary = {})
      : dictionary_(std::move(dictionary)) {}

  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  std::optional<std::string> manufacturer() const;
  void setManufacturer(std::optional<std::string> manufacturer);

  const CMIOExtensionPropertyStateDictionary& propertiesDictionary() const { return dictionary_; }
  void setPropertiesDictionary(CMIOExtensionPropertyStateDictionary dictionary) { dictionary_ = std::move(dictionary); }
  // Nothing removes the key.
  void setPropertyState(std::optional<CMIOExtensionPropertyState> state, const CMIOExtensionProperty& property);

 private:
  CMIOExtensionPropertyStateDictionary dictionary_;
};
