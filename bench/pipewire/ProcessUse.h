#pragma once
// The child processes of the PipeWire benchmarks: started with their output
// in a log file, and the CPU each of their threads used, read from the
// kernel's per-thread scheduler statistics.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmo::bench {

// Starts argv[0] (a path) with standard output and error in `logPath`; exits
// the benchmark naming `program` when it cannot.
pid_t spawnLogged(const std::string& program, const std::vector<std::string>& argv, const std::string& logPath);

// Sends `signal` and waits for the process to end; nothing for pid <= 0.
void endProcess(pid_t pid, int signal);

// CPU time and times scheduled in (each a wake-up, or a return after being
// preempted) of each thread of a process so far, by thread name.
struct ThreadUse {
  std::uint64_t cpuNanos = 0;
  std::uint64_t runs = 0;
};
std::map<std::string, ThreadUse> threadUse(pid_t pid);
std::uint64_t totalCpu(const std::map<std::string, ThreadUse>& byName);

// Whether the file at `path` holds `text` (a child's log line).
bool fileContains(const std::string& path, const std::string& text);
// The last line of the file at `path` that holds `text`, or "".
std::string lastLineWith(const std::string& path, const std::string& text);

}  // namespace velmo::bench
