/*
 * Turns a date into text by walking the pattern one run of equal letters at a time. Calendar
 * fields come from the time zone once, up front; the fraction of the second is taken from the time
 * itself. Each run is then written as a fraction, a padded number or, for other characters,
 * unchanged.
 */
#include "platform/foundation/NSDateFormatter.h"

#include <chrono>
#include <cstdio>

std::string NSDateFormatter::stringFromDate(NSDate date) const {
  const std::tm fields = zone_.calendarFields(date);
  // Milliseconds past the whole second, for the fraction letters.
  const auto sinceEpoch = date.time.time_since_epoch();
  // Rounding down, not towards zero, keeps the fraction positive before 1970: -0.25 s gives second
  // -1 and 0.75 s.
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - wholeSeconds).count();
  std::string text;
  for (std::size_t at = 0; at < pattern_.size();) {
    const char letter = pattern_[at];
    std::size_t run = 1;
    while (at + run < pattern_.size() && pattern_[at + run] == letter) ++run;
    int value = -1;
    switch (letter) {
      case 'y':
        value = fields.tm_year + 1900;
        break;
      case 'M':
        value = fields.tm_mon + 1;
        break;
      case 'd':
        value = fields.tm_mday;
        break;
      case 'H':
        value = fields.tm_hour;
        break;
      case 'm':
        value = fields.tm_min;
        break;
      case 's':
        value = fields.tm_sec;
        break;
      default:
        break;
    }
    if (letter == 'S') {
      // The fraction truncated to as many digits as letters (at most nine).
      char nanos[16];
      // Padded to nine digits so that leading zeros survive: 5 ms is 005000000, and "SSS" takes
      // 005.
      std::snprintf(nanos, sizeof nanos, "%09lld", static_cast<long long>(fraction));
      const std::size_t digits = run < 9 ? run : 9;
      text.append(nanos, digits);
      if (run > 9) text.append(run - 9, '0');
      at += run;
      continue;
    }
    if (value < 0) {
      text.append(run, letter);
    } else {
      char digits[16];
      // "yy" is the two-digit year; every other run is a minimum width.
      if (letter == 'y' && run == 2) value %= 100;
      std::snprintf(digits, sizeof digits, "%0*d", static_cast<int>(run), value);
      text.append(digits);
    }
    at += run;
  }
  return text;
}
