#pragma once
// Time zones the system formats dates in: the system's current one and UTC.

#include <ctime>
#include <optional>
#include <string_view>

#include "platform/foundation/NSDate.h"

class NSTimeZone {
 public:
  // The zone the machine is set to (TZ, else /etc/localtime), read at each use.
  static NSTimeZone systemTimeZone() { return NSTimeZone(false); }
  // By abbreviation; "UTC" and "GMT" are known, other zones are not needed.
  static std::optional<NSTimeZone> timeZoneWithAbbreviation(std::string_view abbreviation);

  // Calendar fields of `date` in this zone.
  std::tm calendarFields(NSDate date) const;

 private:
  explicit NSTimeZone(bool utc) : utc_(utc) {}
  bool utc_;
};
