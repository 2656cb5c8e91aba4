#include "platform/os/log.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/PlatformSettings.h"

struct os_log_s {};

namespace os {

namespace {

std::atomic<LogObserver> observer{nullptr};

int syslogPriority(os_log_type_t type) {
  switch (type) {
    case OS_LOG_TYPE_ERROR:
      return LOG_ERR;
    case OS_LOG_TYPE_FAULT:
      return LOG_CRIT;
    case OS_LOG_TYPE_INFO:
      return LOG_INFO;
    case OS_LOG_TYPE_DEBUG:
      return LOG_DEBUG;
    default:
      return LOG_NOTICE;
  }
}

// Without a system log daemon every syslog(3) call tries to connect again,
// which costs more than the rest of a frame's logging; look for the daemon's
// socket now and then instead.
bool systemLogAvailable() {
  static std::atomic<std::int64_t> nextCheck{0};
  static std::atomic<bool> available{false};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (now >= nextCheck.load(std::memory_order_relaxed)) {
    available.store(access("/dev/log", W_OK) == 0, std::memory_order_relaxed);
    nextCheck.store(now + 5'000'000'000, std::memory_order_relaxed);
  }
  return available.load(std::memory_order_relaxed);
}

bool echoToStandardError() {
  // Read once, at the first line logged; a later change of the variable has no effect. An unset
  // variable is an empty optional, which equals no string.
  static const bool echo = os::platformSetting("SYSTEM_LOG") == "stderr";
  return echo;
}

}  // namespace

void logLine(os_log_type_t type, std::string_view text) {
  if (systemLogAvailable()) syslog(syslogPriority(type), "%.*s", static_cast<int>(text.size()), text.data());
  if (echoToStandardError()) std::fprintf(stderr, "[log] %.*s\n", static_cast<int>(text.size()), text.data());
  if (auto* observe = observer.load(std::memory_order_acquire)) observe(type, text);
}

void setLogObserverForTesting(LogObserver o) { observer.store(o, std::memory_order_release); }

}  // namespace os

os_log_t os_log_create(const char*, const char*) {
  static os_log_s log;
  return &log;
}

void os_log_with_type(os_log_t, os_log_type_t type, const char* format, ...) {
  // Most lines carry no argument (a frame pump writes one every tick): such
  // a line is its format, with no formatting pass.
  if (std::strchr(format, '%') == nullptr) {
    os::logLine(type, format);
    return;
  }
  char small[512];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass needs its own copy, which each way out
  // below has to end.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  // vsnprintf returns the full length without the terminator even when it had to cut: 511
  // characters fit the buffer, 512 take the second pass.
  if (static_cast<std::size_t>(length) < sizeof small) {
    va_end(again);
    os::logLine(type, std::string_view(small, static_cast<std::size_t>(length)));
    return;
  }
  // One byte more for the terminator, which pop_back drops again: 600 characters are written into
  // 601 bytes and logged as 600.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  os::logLine(type, text);
}
