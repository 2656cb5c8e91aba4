#pragma once
// What every benchmark measures with: order statistics, the baselines each
// figure is a ratio against (a bare memcpy of a frame, a bare fill of a card),
// CPU and page-fault counters, and standard error out of the way (the
// plug-in logs every tick there, as it does inside a camera-using process).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmo::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kFrameBytes = 1843200;    // 1280 x 720 '2vuy'
inline constexpr std::size_t kCardWords = 1280 * 720;  // 1280 x 720 'BGRA'

[[noreturn]] inline void die(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
  std::exit(1);
}

inline double nanosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Keeps the compiler from dropping a store nobody reads.
inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// The q-quantile (0..1) of the values, nearest rank; 0 for none.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}
inline double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

// Minor page faults of the calling thread so far.
inline long threadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The baseline of a received frame: one block copy of a frame into a reused
// buffer. Median nanoseconds per copy over `count` copies.
inline double memcpyNanos(const std::uint8_t* source, std::uint8_t* target, int count) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    std::memcpy(target, source, kFrameBytes);
    escape(target);
    times.push_back(nanosSince(start));
  }
  return median(std::move(times));
}

// The baseline of a status card: opaque black written over a reused
// 1280 x 720 'BGRA' buffer, 32 bits at a time.
inline double fillNanos(std::uint32_t* target, int count) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    std::fill(target, target + kCardWords, 0xFF000000u);
    escape(target);
    times.push_back(nanosSince(start));
  }
  return median(std::move(times));
}

// CPU seconds (user and system) of this process so far.
inline double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sends standard error to /dev/null while alive.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~QuietStandardError() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved_;
};

}  // namespace velmo::bench
