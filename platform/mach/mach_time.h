#pragma once
// The host clock: monotonic nanoseconds since boot, the time base of host
// times and sample timestamps. Never under a test's control.

#include <time.h>

#include <cstdint>

struct mach_timebase_info_data_t {
  std::uint32_t numer;
  std::uint32_t denom;
};

inline std::uint64_t mach_absolute_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

inline int mach_timebase_info(mach_timebase_info_data_t* info) {
  info->numer = 1;
  info->denom = 1;
  return 0;
}
