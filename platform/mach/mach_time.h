#pragma once
// The host clock: monotonic nanoseconds since boot, the time base of host
// times and sample timestamps. Never under a test's control.

#include <time.h>

#include <cstdint>

inline std::uint64_t mach_absolute_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}
