#pragma once
// Shared pieces of the camera plug-in's benchmarks: order statistics,
// standard error out of the way (the plug-in logs every tick there, as it
// does inside a camera-using process), and fatal errors.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmo::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kFrameBytes = 1843200;  // 1280 x 720 '2vuy'

[[noreturn]] inline void die(const char* program, const std::string& message) {
  std::fprintf(stdout, "%s: %s\n", program, message.c_str());
  std::exit(1);
}

inline double nanosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// The q-quantile (0..1), nearest rank; 0 for none.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}
inline double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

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
