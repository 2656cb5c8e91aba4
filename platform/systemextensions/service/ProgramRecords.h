#pragma once
// The service's record of the programs it runs, one file per extension in
// its state folder, holding the pid and the process's start time. A service
// that starts after a crash or a kill -9 of its predecessor ends what those
// records name before it starts anything: the start time tells the program
// from an unrelated process that got the same pid since. A record holds the
// pid, the start time and the session.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace systemextensions {

class ProgramRecords {
 public:
  explicit ProgramRecords(std::string folder);

  // Notes that `identifier`'s program runs as `pid`.
  void record(const std::string& identifier, pid_t pid) const;
  // Forgets it once it has been seen to end.
  void forget(const std::string& identifier) const;
  // Ends every recorded process that is still the one recorded, and what
  // it started in its own process group (begun after it, in the service's
  // session), waits until they have gone, and clears the records. Returns
  // how many processes it ended.
  unsigned endLeftovers() const;

  // The start time of `pid` (clock ticks since boot), nothing when no such process runs.
  static std::optional<std::uint64_t> startTime(pid_t pid);

 private:
  const std::string folder_;
};

}  // namespace systemextensions
