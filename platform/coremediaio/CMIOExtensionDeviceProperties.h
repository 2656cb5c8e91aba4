#pragma once
// The properties a device reports or a client sets.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/coremediaio/PropertyRecord.h"

class CMIOExtensionDeviceProperties : public cmio::PropertyRecord {
 public:
  using cmio::PropertyRecord::PropertyRecord;

  std::optional<std::string> model() const;
  void setModel(std::optional<std::string> model);
  // A transport type code, such as 'virt' (kIOAudioDeviceTransportTypeVirtual).
  std::optional<std::int64_t> transportType() const;
  void setTransportType(std::optional<std::int64_t> transportType);
};
