/*
 * Formats a message once, passes it to the system log, then writes the same text to standard error
 * behind a local-time stamp, the process name and the process and thread ids.
 */
#include "platform/foundation/NSLog.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/corefoundation/CFString.h"
#include "platform/foundation/NSProcessInfo.h"
#include "platform/os/log.h"

void NSLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = cf::formatArguments(format, arguments);
  va_end(arguments);
  os::logLine(OS_LOG_TYPE_DEFAULT, message);

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm fields{};
  localtime_r(&now.tv_sec, &fields);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &fields);
  const std::string& name = NSProcessInfo::processInfo().processName();
  // Through stdio, so that a reopened stderr (freopen) receives the line.
  std::fprintf(stderr, "%s.%03ld %s[%d:%ld] %s\n", stamp, now.tv_nsec / 1000000, name.c_str(),
               static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), message.c_str());
  // A reopened stderr may be buffered; without the flush, lines could wait in memory and be lost
  // in a crash.
  std::fflush(stderr);
}
