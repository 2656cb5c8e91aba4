#pragma once
// Waits for the service's programs to end, all on one thread of its own
// whatever their number: each child is watched through a pidfd, and reaped
// when it ends; what it left in its own process group (each program leads
// one) is killed just before, while the unreaped pid still names that group.
// Nothing here waits for children it was not told of.

#include <sys/types.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace systemextensions {

class ProcessReaper {
 public:
  ProcessReaper();
  // Ends the thread; children still watched are no longer reaped.
  ~ProcessReaper();
  ProcessReaper(const ProcessReaper&) = delete;
  ProcessReaper& operator=(const ProcessReaper&) = delete;

  // Calls `ended` with the wait status, on the reaper's thread, once the
  // child `pid` has ended and been reaped. False, with the reason, when it
  // cannot be watched (the child is then not reaped here).
  bool watch(pid_t pid, std::function<void(int status)> ended, std::string* error);
  // Sends `signal` to the process group that the watched child `pid` leads,
  // on the reaper's thread and only while the child is not reaped yet: its
  // unreaped pid names that group and no other, whereas once reaped the
  // number may already be another's.
  void signalGroup(pid_t pid, int signal);

 private:
  asio::io_context io_;  // its sockets and waits are the thread's own
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // On the reaper's thread: the children watched and not yet reaped.
  std::shared_ptr<std::set<pid_t>> unreaped_ = std::make_shared<std::set<pid_t>>();
  std::thread thread_;
};

}  // namespace systemextensions
