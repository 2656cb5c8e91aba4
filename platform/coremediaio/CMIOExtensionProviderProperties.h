#pragma once
// The properties a provider reports or a client sets.

#include <optional>
#include <string>

#include "platform/coremediaio/PropertyRecord.h"

class CMIOExtensionProviderProperties : public cmio::PropertyRecord {
 public:
  using cmio::PropertyRecord::PropertyRecord;

  std::optional<std::string> name() const;
  std::optional<std::string> manufacturer() const;
  void setManufacturer(std::optional<std::string> manufacturer);
};
