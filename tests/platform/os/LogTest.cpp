#include "platform/os/log.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os/test/Capture.h"

namespace {

// A line without arguments is written as its format; one with arguments, a
// literal percent sign, or longer than the formatting buffer is formatted.
TEST(LogTest, LinesReachTheCaptureExactlyWithOrWithoutArguments) {
  os::LogCapture log;
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====isConnected == false");
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:osStatus =====  in buffer success %ld", 3686400L);
  os_log_error(OS_LOG_DEFAULT, "100%% sent");
  const std::string longText(700, 'x');
  os_log(OS_LOG_DEFAULT, "%s|%d", longText.c_str(), 7);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (os::LogLine{OS_LOG_TYPE_DEFAULT, "DrexVieoDataNew:osStatus =====isConnected == false"}));
  EXPECT_EQ(lines[1].text, "DrexVieoDataNew:osStatus =====  in buffer success 3686400");
  EXPECT_EQ(lines[2], (os::LogLine{OS_LOG_TYPE_ERROR, "100% sent"}));
  EXPECT_EQ(lines[3].text, longText + "|7");
}

}  // namespace
