#pragma once
// Formats dates by a fixed pattern in the Gregorian calendar. Pattern letters
// y (year), M (month), d (day), H (hour), m (minute), s (second) are
// understood, each run of a letter giving that many digits at least; a run of
// S gives the fraction of the second, truncated to that many digits ("SSS"
// for milliseconds); other characters stand for themselves.

#include <string>

#include "platform/foundation/NSDate.h"
#include "platform/foundation/NSTimeZone.h"

class NSDateFormatter {
 public:
  // Default locale and calendar, the system's current time zone.
  NSDateFormatter() = default;

  void setDateFormat(std::string pattern) { pattern_ = std::move(pattern); }
  const std::string& dateFormat() const { return pattern_; }
  void setTimeZone(NSTimeZone zone) { zone_ = zone; }
  std::string stringFromDate(NSDate date) const;

 private:
  std::string pattern_;
  NSTimeZone zone_ = NSTimeZone::systemTimeZone();
};
