#include "platform/foundation/NSTimeZone.h"

std::optional<NSTimeZone> NSTimeZone::timeZoneWithAbbreviation(std::string_view abbreviation) {
  if (abbreviation == "UTC" || abbreviation == "GMT") return NSTimeZone(true);
  return std::nullopt;
}

std::tm NSTimeZone::calendarFields(NSDate date) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(date.time);
  std::tm fields{};
  if (utc_) {
    gmtime_r(&seconds, &fields);
  } else {
    tzset();  // follow a changed TZ, as the platform follows a changed system zone
    localtime_r(&seconds, &fields);
  }
  return fields;
}
