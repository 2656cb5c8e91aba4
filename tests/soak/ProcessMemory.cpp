/*
 * Takes a memory sample of a process from its /proc entry, and fits a straight line through a
 * series of such samples.
 */
#include "tests/soak/ProcessMemory.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace velmo::soak {

std::optional<MemorySample> sampleMemory(pid_t pid, double minute) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream rollup(proc + "/smaps_rollup");
  if (!rollup) return std::nullopt;
  MemorySample sample;
  sample.minute = minute;
  bool rss = false, anonymous = false;
  std::string key;
  double kib = 0;
  while (rollup >> key) {
    if (key == "Rss:" && rollup >> kib) {
      sample.residentMiB = kib / 1024;
      rss = true;
    } else if (key == "Anonymous:" && rollup >> kib) {
      sample.privateMiB = kib / 1024;
      anonymous = true;
    }
    // Drops the rest of the line, such as the unit after a number, so that the next read starts at
    // a key.
    rollup.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (!rss || !anonymous) return std::nullopt;
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end; it.increment(error)) {
    ++sample.descriptors;
  }
  return sample;
}

double trendPerMinute(const std::vector<MemorySample>& samples, double fromMinute, double MemorySample::*field) {
  double n = 0, sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
  for (const auto& s : samples) {
    if (s.minute < fromMinute) continue;
    const double x = s.minute, y = s.*field;
    n += 1;
    sumX += x;
    sumY += y;
    sumXX += x * x;
    sumXY += x * y;
  }
  // For minutes 0, 1, 2 with 10, 12, 14 MiB, spread is 3 * 5 - 3 * 3 = 6 and the slope (3 * 40 - 3
  // * 36) / 6 = 2. It is 0 when the samples share one minute, which would divide by zero.
  const double spread = n * sumXX - sumX * sumX;
  if (n < 2 || spread <= 0) return 0;
  return (n * sumXY - sumX * sumY) / spread;
}

}  // namespace velmo::soak
