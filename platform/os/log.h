#pragma once
// The system log. Lines go to syslog(3) (and to standard error when
// VELMO_PLATFORM_SYSTEM_LOG=stderr, for watching a program by hand); tests read them
// through os::LogCapture (platform/os/test/Capture.h).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct os_log_s;
using os_log_t = os_log_s*;
#define OS_LOG_DEFAULT (static_cast<os_log_t>(nullptr))

enum os_log_type_t : std::uint8_t {
  OS_LOG_TYPE_DEFAULT = 0x00,
  OS_LOG_TYPE_INFO = 0x01,
  OS_LOG_TYPE_DEBUG = 0x02,
  OS_LOG_TYPE_ERROR = 0x10,
  OS_LOG_TYPE_FAULT = 0x11,
};

os_log_t os_log_create(const char* subsystem, const char* category);

void os_log_with_type(os_log_t log, os_log_type_t type, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define os_log(log, ...) os_log_with_type(log, OS_LOG_TYPE_DEFAULT, __VA_ARGS__)
#define os_log_info(log, ...) os_log_with_type(log, OS_LOG_TYPE_INFO, __VA_ARGS__)
#define os_log_debug(log, ...) os_log_with_type(log, OS_LOG_TYPE_DEBUG, __VA_ARGS__)
#define os_log_error(log, ...) os_log_with_type(log, OS_LOG_TYPE_ERROR, __VA_ARGS__)
#define os_log_fault(log, ...) os_log_with_type(log, OS_LOG_TYPE_FAULT, __VA_ARGS__)

namespace os {

// Writes one already formatted line.
void logLine(os_log_type_t type, std::string_view text);

// Called with every line after it is written, on the writing thread; nullptr
// (the default) for none. The log captures of the tests set it.
using LogObserver = void (*)(os_log_type_t type, std::string_view text);
void setLogObserverForTesting(LogObserver observer);

}  // namespace os
