#pragma once
// A camera-using process of the soak's own (velmo-soak in its plug-in client
// role) that loads the plug-in and streams, seen from the process that
// started it: the lines it reports on its standard output, its kill, its
// exit.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/coremediaio/wire/UniqueFd.h"

namespace velmo::soak {

class PlugInClientProcess {
 public:
  // Runs this program with `arguments` (after its name), its standard
  // output to a pipe read here; standard error is shared, nothing else is.
  static std::unique_ptr<PlugInClientProcess> spawn(const std::vector<std::string>& arguments, std::string* error);
  ~PlugInClientProcess();  // kill()
  PlugInClientProcess(const PlugInClientProcess&) = delete;
  PlugInClientProcess& operator=(const PlugInClientProcess&) = delete;

  // The next line it reports that starts with `prefix` (earlier lines are
  // passed over); false with *error on time-out or when it ends first.
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout, std::string* line, std::string* error);
  // Waits for it to end; false with *error when it does not within
  // `timeout` (it is then killed) or ends other than with status 0.
  bool waitForExit(std::chrono::milliseconds timeout, std::string* error);
  // SIGKILL, and the process reaped.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  PlugInClientProcess(pid_t pid, cmio::UniqueFd output) : pid_(pid), output_(std::move(output)) {}

  // The thread that started it owns all of this.
  pid_t pid_ = -1;  // -1 once reaped
  cmio::UniqueFd output_;
  std::string pending_;  // read, not yet a whole line
};

}  // namespace velmo::soak
