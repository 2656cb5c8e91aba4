#pragma once
// What the property records of provider, device and stream share: a
// dictionary of property states (usually empty) that their typed fields read
// and write, and that also carries keys that have no field.

#include <optional>

#include "platform/coremediaio/CMIOExtensionPropertyState.h"

namespace cmio {

class PropertyRecord {
 public:
  explicit PropertyRecord(CMIOExtensionPropertyStateDictionary dictionary = {}) : dictionary_(std::move(dictionary)) {}

  const CMIOExtensionPropertyStateDictionary& propertiesDictionary() const { return dictionary_; }
  void setPropertiesDictionary(CMIOExtensionPropertyStateDictionary dictionary) { dictionary_ = std::move(dictionary); }
  // Nothing removes the key.
  void setPropertyState(std::optional<CMIOExtensionPropertyState> state, const CMIOExtensionProperty& property);

 protected:
  CMIOExtensionPropertyStateDictionary dictionary_;
};

}  // namespace cmio
