/*
 * Maps the active format index and frame duration to keys in the inherited dictionary. An index
 * stored as a whole double, such as 2.0, still reads as 2, while a duration must be stored as a
 * CMTime.
 */
#include "platform/coremediaio/CMIOExtensionStreamProperties.h"

std::optional<std::int64_t> CMIOExtensionStreamProperties::activeFormatIndex() const {
  return cmio::integerProperty(dictionary_, CMIOExtensionPropertyStreamActiveFormatIndex);
}
void CMIOExtensionStreamProperties::setActiveFormatIndex(std::optional<std::int64_t> index) {
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyStreamActiveFormatIndex, index);
}
std::optional<CMTime> CMIOExtensionStreamProperties::frameDuration() const {
  return cmio::timeProperty(dictionary_, CMIOExtensionPropertyStreamFrameDuration);
}
void CMIOExtensionStreamProperties::setFrameDuration(std::optional<CMTime> duration) {
  cmio::assignProperty(dictionary_, CMIOExtensionPropertyStreamFrameDuration, duration);
}
