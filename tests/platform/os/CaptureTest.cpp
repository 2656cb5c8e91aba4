/*
 * Exercises the captures that tests put on the platform's output sinks and on its log. A capture
 * collects from its construction on, so each test makes its captures, writes through the ordinary
 * calls and then compares the collected text exactly.
 */
#include "platform/os/test/Capture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/os/log.h"
#include "platform/os/stdio.h"

namespace {

TEST(CaptureTest, AnOutputCaptureTakesOnlyWhatItsSinkIsGiven) {
  os::OutputCapture out(os::standardOutput());
  os::OutputCapture err(os::standardError());
  os::write(os::standardOutput(), "to output\n");
  os::write(os::standardError(), "to error\n");
  EXPECT_EQ(out.text(), "to output\n");
  EXPECT_EQ(err.text(), "to error\n");
}

// Lines before a capture was made are not in it; each live capture gets
// every line, from whichever thread writes it.
TEST(CaptureTest, EveryLiveCaptureCollectsFromAnyThreadFromItsStartOn) {
  os_log(OS_LOG_DEFAULT, "before");
  os::LogCapture first;
  os::OutputCapture out(os::standardOutput());
  std::thread writer([] {
    os_log(OS_LOG_DEFAULT, "from a thread");
    os::print("printed on a thread");
  });
  // Joining first means both of the thread's lines are written before anything below reads or adds
  // to them, which fixes their place in the expected list.
  writer.join();
  {
    os::LogCapture second;
    os_log_error(OS_LOG_DEFAULT, "while both");
    EXPECT_EQ(second.lines(), (std::vector<os::LogLine>{{OS_LOG_TYPE_ERROR, "while both"}}));
  }
  os_log(OS_LOG_DEFAULT, "after the second");
  EXPECT_EQ(first.texts(), (std::vector<std::string>{"from a thread", "while both", "after the second"}));
  EXPECT_EQ(out.count("printed on a thread\n"), 1u);
}

}  // namespace
