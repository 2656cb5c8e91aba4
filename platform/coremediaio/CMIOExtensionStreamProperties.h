/*
 * Gives typed access to two stream properties on top of the general property record, adding no
 * fields of its own, so the inherited dictionary holds everything.
 */
#pragma once
// The properties a stream reports or a client sets.

#include <cstdint>
#include <optional>

#include "platform/coremedia/CMTime.h"
#include "platform/coremediaio/PropertyRecord.h"

class CMIOExtensionStreamProperties : public cmio::PropertyRecord {
 public:
  using cmio::PropertyRecord::PropertyRecord;

  std::optional<std::int64_t> activeFormatIndex() const;
  void setActiveFormatIndex(std::optional<std::int64_t> index);
  std::optional<CMTime> frameDuration() const;
  void setFrameDuration(std::optional<CMTime> duration);
};
