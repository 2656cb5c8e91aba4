#include "platform/foundation/NSLog.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/corefoundation/CFString.h"
#include "platform/os/log.h"

namespace {

std::string processName() {
  char name[256] = {};
  FILE* comm = std::fopen("/proc/self/comm", "r");
  if (comm) {
    if (std::fgets(name, sizeof name, comm)) {
      for (char* c = name; *c; ++c) {
        if (*c == '\n') *c = '\0';
      }
    }
    std::fclose(comm);
  }
  return name;
}

}  // namespace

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
  static const std::string name = processName();
  // Through stdio, so that a reopened stderr (freopen) receives the line.
  std::fprintf(stderr, "%s.%03ld %s[%d:%ld] %s\n", stamp, now.tv_nsec / 1000000, name.c_str(),
               static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), message.c_str());
  std::fflush(stderr);
}
