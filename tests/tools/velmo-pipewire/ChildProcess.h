#pragma once
// A program the tests start as a user would: its own process group (so its
// children go with it), optionally its standard output on a pipe, ended with
// SIGTERM (then SIGKILL) when the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velmo::test {

class ChildProcess {
 public:
  // Nothing runs when the program cannot be started (running() false).
  ChildProcess(const std::vector<std::string>& argv, bool captureOutput, const std::string& logPath = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running();
  // SIGTERM to the group, SIGKILL after `grace`; waits. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // SIGKILL to the group at once, as a crash would.
  void kill();
  // Reads exactly `size` bytes of the captured output; false on time-out or
  // end. What a timed-out call read is kept for the next call, so a reader of
  // fixed-size frames stays on their boundaries.
  bool readExactly(std::uint8_t* into, std::size_t size, std::chrono::milliseconds timeout);
  // Everything the program writes until it ends (or the time-out passes).
  std::string readAll(std::chrono::milliseconds timeout);
  int exitStatus() const { return status_; }

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  int output_ = -1;
  int status_ = -1;
  std::vector<std::uint8_t> partial_;  // read by a call that timed out, oldest first
};

}  // namespace velmo::test
