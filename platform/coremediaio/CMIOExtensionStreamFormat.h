#pragma once
// One format a stream offers: a video format description and the range of
// frame durations. A framework object, shared (std::shared_ptr); the
// description is held with its own reference.

#include <optional>
#include <vector>

#include "platform/corefoundation/CFBase.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremedia/CMTime.h"

class CMIOExtensionStreamFormat {
 public:
  // The description is retained; `validFrameDurations` nothing when the
  // format gives no list.
  CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration, CMTime minFrameDuration,
                            std::optional<std::vector<CMTime>> validFrameDurations);

  // Borrowed; lives as long as the format.
  CMFormatDescriptionRef formatDescription() const { return formatDescription_.get(); }
  CMTime maxFrameDuration() const { return maxFrameDuration_; }
  CMTime minFrameDuration() const { return minFrameDuration_; }
  const std::optional<std::vector<CMTime>>& validFrameDurations() const { return validFrameDurations_; }

 private:
  const cf::Ref<CMFormatDescriptionRef> formatDescription_;
  const CMTime maxFrameDuration_;
  const CMTime minFrameDuration_;
  const std::optional<std::vector<CMTime>> validFrameDurations_;
};
