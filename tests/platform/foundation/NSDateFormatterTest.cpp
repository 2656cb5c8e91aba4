/*
 * Fixed moments are formatted with various patterns and compared with exact text. Most checks pin
 * the zone to UTC, so they do not depend on the machine; the last one changes TZ to compare the
 * system zone with UTC.
 */
#include "platform/foundation/NSDateFormatter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

NSDate at(std::int64_t unixSeconds) {
  return NSDate{std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds))};
}

TEST(NSDateFormatter, FormatsThePatternLettersInTheChosenZone) {
  NSDateFormatter utc;
  utc.setTimeZone(*NSTimeZone::timeZoneWithAbbreviation("UTC"));
  const NSDate moment = at(1772528707);  // 2026-03-03 09:05:07 UTC
  struct Case {
    const char* pattern;
    const char* text;
  };
  // The letter count sets the padding: for 09:05:07, H:m:ss gives 9:5:07 and HH:mm gives 09:05. A
  // single y is the full year, yy its last two digits. Quotes and the T come out unchanged.
  for (const Case c : {Case{"yyyyMMdd", "20260303"}, Case{"y-MM-dd H:m:ss", "2026-03-03 9:5:07"},
                       Case{"yy.M.d HH:mm", "26.3.3 09:05"}, Case{"'x' T", "'x' T"}}) {
    utc.setDateFormat(c.pattern);
    EXPECT_EQ(utc.stringFromDate(moment), c.text) << c.pattern;
  }
  EXPECT_FALSE(NSTimeZone::timeZoneWithAbbreviation("CEST"));
}

TEST(NSDateFormatter, FractionLettersTruncateTheSecond) {
  NSDateFormatter utc;
  utc.setTimeZone(*NSTimeZone::timeZoneWithAbbreviation("UTC"));
  // 09:05:07.987654321: truncated, never rounded up into the next second.
  const NSDate moment{
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(1772528707) + std::chrono::nanoseconds(987654321)))};
  struct Case {
    const char* pattern;
    const char* text;
  };
  // The number of S letters is the number of digits kept: .987654321 gives 987 for SSS and 9 for
  // S, where rounding would carry over.
  for (const Case c : {Case{"yyyy-MM-dd HH:mm:ss.SSS ", "2026-03-03 09:05:07.987 "}, Case{"ss.S", "07.9"},
                       Case{"s.SSSSSS", "7.987654"}}) {
    utc.setDateFormat(c.pattern);
    EXPECT_EQ(utc.stringFromDate(moment), c.text) << c.pattern;
  }
  // A whole second shows zeros.
  utc.setDateFormat("ss.SSS");
  EXPECT_EQ(utc.stringFromDate(at(1772528707)), "07.000");
}

TEST(NSDateFormatter, TheSystemZoneCanBeOnAnotherDayThanUtc) {
  const char* saved = getenv("TZ");
  // Copied, since setenv may invalidate the pointer getenv returned.
  const std::string restore = saved ? saved : "";
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  NSDateFormatter local;
  local.setDateFormat("yyyyMMdd");
  NSDateFormatter utc;
  utc.setDateFormat("yyyyMMdd");
  utc.setTimeZone(*NSTimeZone::timeZoneWithAbbreviation("UTC"));
  // 21:05 UTC plus 14 hours is 11:05 the next day, hence the two dates.
  const NSDate lateEvening = at(1772528707 + 12 * 3600);  // 21:05 UTC
  EXPECT_EQ(utc.stringFromDate(lateEvening), "20260303");
  EXPECT_EQ(local.stringFromDate(lateEvening), "20260304");
  // An unset TZ is not the same as an empty one, so it is removed again.
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

}  // namespace
