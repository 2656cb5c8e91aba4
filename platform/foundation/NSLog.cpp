#include "platform/foundation/NSLog.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/corefoundation/CFString.h"
#include "platform/foundation/NSProcessInfo.h"
#include "platform/os/log.h"

namespace {

// A camera plug-in logs some twenty lines a frame; each line's one system
// call should be its write. The process and thread ids and the date of the
// prefix are therefore read once and kept, not asked of the kernel per line.

std::atomic<int> processId{0};  // 0: not read yet, or forgotten in a forked child

void forgetProcessId() { processId.store(0, std::memory_order_relaxed); }

int currentProcessId() {
  int pid = processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    // A child of fork has the parent's copy; it reads its own.
    static const bool watchingForks = pthread_atfork(nullptr, nullptr, forgetProcessId) == 0;
    (void)watchingForks;
    pid = static_cast<int>(getpid());
    processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The calling thread's id, and the date of its last line to the second.
struct ThreadLogState {
  int pid = 0;  // the process the id was read in: a forked child's thread reads its own
  long tid = 0;
  time_t second = -1;
  char stamp[64] = {};
};
thread_local ThreadLogState threadLog;

long currentThreadId(int pid) {
  if (threadLog.pid != pid) {
    threadLog.tid = static_cast<long>(syscall(SYS_gettid));
    threadLog.pid = pid;
  }
  return threadLog.tid;
}

const char* localStamp(time_t second) {
  if (second != threadLog.second) {
    tm fields{};
    localtime_r(&second, &fields);
    if (std::strftime(threadLog.stamp, sizeof threadLog.stamp, "%Y-%m-%d %H:%M:%S", &fields) == 0) {
      threadLog.stamp[0] = '\0';
    }
    threadLog.second = second;
  }
  return threadLog.stamp;
}

// The whole line in one write: printing its parts through stdio's
// unbuffered standard error costs two system calls a part, some seventeen a
// line, and lets lines of two threads cut into each other in a file.
void writeLine(const std::string& line) {
  flockfile(stderr);
  // Whatever stdio holds for standard error goes first; a reopened standard
  // error (freopen) is the descriptor fileno() reports now.
  std::fflush(stderr);
  const int fd = fileno(stderr);
  const char* at = line.data();
  std::size_t left = line.size();
  while (fd >= 0 && left > 0) {
    const ssize_t written = ::write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;  // a closed or full standard error loses the line, as stdio would
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  funlockfile(stderr);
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
  const std::string& name = NSProcessInfo::processInfo().processName();
  const int pid = currentProcessId();
  const char* const stamp = localStamp(now.tv_sec);
  const long milliseconds = now.tv_nsec / 1000000;
  const long tid = currentThreadId(pid);
  char small[512];
  const int length =
      std::snprintf(small, sizeof small, "%s.%03ld %s[%d:%ld] ", stamp, milliseconds, name.c_str(), pid, tid);
  if (length < 0) return;
  std::string line;
  if (static_cast<std::size_t>(length) < sizeof small) {
    line.reserve(static_cast<std::size_t>(length) + message.size() + 1);
    line.assign(small, static_cast<std::size_t>(length));
  } else {  // a process name longer than any file name
    line.resize(static_cast<std::size_t>(length) + 1);
    std::snprintf(line.data(), line.size(), "%s.%03ld %s[%d:%ld] ", stamp, milliseconds, name.c_str(), pid, tid);
    line.pop_back();
  }
  line.append(message).push_back('\n');
  writeLine(line);
}
