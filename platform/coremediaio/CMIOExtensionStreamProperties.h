#pragma once
// The properties a stream reports or a client sets. Made from a dictionary
// of property states (usually empty); the typed fields read and write the
// same dictionary, which also carries keys that have no field.

#include <cstdint>
#include <optional>

#include "platform/coremedia/CMTime.h"
#include "platform/coremediaio/CMIOExtensionPropertyState.h"

class CMIOExtensionStreamProperties {
 public:
  explicit CMIOExtensionStreamProperties(CMIOExtensionPropertyStateDictionary dictionary = {})
      : dictionary_(std::move(dictionary)) {}

  std::optional<std::int64_t> activeFormatIndex() const;
  void setActiveFormatIndex(std::optional<std::int64_t> index);
  std::optional<CMTime> frameDuration() const;
  void setFrameDuration(std::optional<CMTime> duration);
  std::optional<CMTime> maxFrameDuration() const;
  void setMaxFrameDuration(std::optional<CMTime> duration);

  const CMIOExtensionPropertyStateDictionary& propertiesDictionary() const { return dictionary_; }
  void setPropertiesDictionary(CMIOExtensionPropertyStateDictionary dictionary) { dictionary_ = std::move(dictionary); }
  // Nothing removes the key.
  void setPropertyState(std::optional<CMIOExtensionPropertyState> state, const CMIOExtensionProperty& property);

 private:
  CMIOExtensionPropertyStateDictionary dictionary_;
};
