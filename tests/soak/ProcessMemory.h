#pragma once
// The memory of another process as the soak follows it: its resident set,
// its private anonymous memory (the heap and the allocator's mappings; the
// shared buffers it hands to PipeWire are not in it) and its descriptors,
// read from /proc; and the trend of a series of such samples.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace velmo::soak {

struct MemorySample {
  double minute = 0;       // since the soak's start
  double residentMiB = 0;  // Rss
  double privateMiB = 0;   // Anonymous
  int descriptors = 0;
};

// Nothing when the process is gone or /proc cannot be read.
std::optional<MemorySample> sampleMemory(pid_t pid, double minute);

// The least-squares slope, in MiB a minute, of `field` over the samples
// taken at or after `fromMinute`; 0 with fewer than two of them.
double trendPerMinute(const std::vector<MemorySample>& samples, double fromMinute, double MemorySample::*field);

}  // namespace velmo::soak
