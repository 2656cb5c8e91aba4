#pragma once
// Keeps one installed extension's program running, as the home system's
// launch service does: started from its installed bundle with its output
// appended to a log file and no other descriptor of the service, restarted
// after it exits or crashes (after 1 s, doubling up to 32 s while it keeps
// failing within 10 s of its start), and stopped on request (SIGTERM, then
// SIGKILL after 5 s). It dies with the service: it gets SIGKILL when the
// service's process ends, whatever way it ends, and its pid is recorded so
// a later service can end what a crash left. Lives on the service's queue:
// every member is called there, and exits are reported there.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/systemextensions/service/ProcessReaper.h"
#include "platform/systemextensions/service/ProgramRecords.h"

namespace systemextensions {

class ExtensionProgram : public std::enable_shared_from_this<ExtensionProgram> {
 public:
  static std::shared_ptr<ExtensionProgram> create(std::string identifier, std::string executable, std::string logPath,
                                                  dispatch_queue_t queue, std::shared_ptr<ProcessReaper> reaper,
                                                  std::shared_ptr<const ProgramRecords> records);

  // Starts the program (again); reports a failure to start in the status.
  void start();
  // Stops it for good; `stopped` runs on the queue once it has exited (at
  // once when it is not running). A second stop only waits with the first.
  void stop(std::function<void()> stopped);

  pid_t pid() const { return pid_; }
  unsigned restarts() const { return restarts_; }
  bool restartPending() const { return restartPending_; }
  // One line for people: running, waiting to restart, or stopped.
  std::string status() const;

 private:
  ExtensionProgram(std::string identifier, std::string executable, std::string logPath, dispatch_queue_t queue,
                   std::shared_ptr<ProcessReaper> reaper, std::shared_ptr<const ProgramRecords> records);
  // Starts the process, marked with `mark`; its pid, or 0 with the reason.
  pid_t spawn(const std::string& mark, std::string* error) const;
  void exited(pid_t pid, int status);

  const std::string identifier_;
  const std::string executable_;
  const std::string logPath_;
  const dispatch_queue_t queue_;
  const std::shared_ptr<ProcessReaper> reaper_;
  const std::shared_ptr<const ProgramRecords> records_;
  // All on queue_.
  pid_t pid_ = 0;
  std::uint64_t startedAt_ = 0;  // dispatch clock
  unsigned restarts_ = 0;
  unsigned quickFailures_ = 0;  // exits within 10 s of their start, in a row
  bool stopping_ = false;
  bool restartPending_ = false;
  std::uint64_t generation_ = 0;  // a stop or a fresh start voids restarts already scheduled
  std::string lastExit_;
  std::vector<std::function<void()>> whenStopped_;
};

}  // namespace systemextensions
