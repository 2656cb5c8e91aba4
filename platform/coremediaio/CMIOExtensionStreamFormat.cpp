/*
 * Takes its own reference to the format description, so the caller may release theirs after
 * construction; the durations are stored as given, with no check that they form a valid range.
 */
#include "platform/coremediaio/CMIOExtensionStreamFormat.h"

CMIOExtensionStreamFormat::CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration,
                                                     CMTime minFrameDuration,
                                                     std::optional<std::vector<CMTime>> validFrameDurations)
    : formatDescription_(cf::Ref<CMFormatDescriptionRef>::retain(formatDescription)),
      maxFrameDuration_(maxFrameDuration),
      minFrameDuration_(minFrameDuration),
      validFrameDurations_(std::move(validFrameDurations)) {}
