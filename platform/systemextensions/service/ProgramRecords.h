#pragma once
// The service's record of the programs it runs, one file per extension in
// its state folder. A service that starts after a crash or a kill -9 of its
// predecessor ends what those records name before it starts anything.
//
// Only what the service itself started is ever ended: every program gets a
// mark of its own in its environment (VELMO_SYSTEM_EXTENSION_PROGRAM, a
// random value that its children inherit), and the record holds the pid,
// the process's start time, its session and that mark. A process is ended
// only when it carries the recorded mark and is the recorded program (pid
// and start time) or one of its process group begun after it in its session;
// it is checked again through a pidfd just before the signal, so a pid that
// is given to another process meanwhile is never signalled. A record
// someone else wrote, or one whose pid now names an unrelated process (of
// the same session even), therefore ends nothing.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace systemextensions {

class ProgramRecords {
 public:
  explicit ProgramRecords(std::string folder);

  // A fresh mark for a program about to start: the environment entry to
  // give it.
  static std::string newMark();
  // Notes that `identifier`'s program runs as `pid`, started with `mark`.
  void record(const std::string& identifier, pid_t pid, const std::string& mark) const;
  // Forgets it once it has been seen to end.
  void forget(const std::string& identifier) const;
  // Ends every process the records name as above, waits until they have
  // gone, and clears the records. Returns how many processes it ended.
  unsigned endLeftovers() const;

  // The start time of `pid` (clock ticks since boot), nothing when no such process runs.
  static std::optional<std::uint64_t> startTime(pid_t pid);
  // The name of the environment entry that marks the service's programs.
  static constexpr const char* kMarkName = "VELMO_SYSTEM_EXTENSION_PROGRAM";

 private:
  const std::string folder_;
};

}  // namespace systemextensions
