#pragma once
// A private PipeWire graph for one test: a session bus, the PipeWire daemon
// and the WirePlumber session manager, started as a user would start them,
// with their sockets in the given runtime folder (XDG_RUNTIME_DIR of this
// process, which the bridge and the consumers inherit).

#include <memory>
#include <string>

#include "tests/tools/velmo-pipewire/ChildProcess.h"

namespace velmo::test {

class PipeWireGraph {
 public:
  explicit PipeWireGraph(std::string runtimeDir, std::string logPath)
      : runtimeDir_(std::move(runtimeDir)), logPath_(std::move(logPath)) {}
  ~PipeWireGraph() { stop(); }

  // Why the graph cannot run here (a program missing), or empty.
  static std::string missingPrograms();
  // Starts the three and waits for the daemon's socket; false with the reason.
  bool start(std::string* why);
  void stop();

 private:
  const std::string runtimeDir_;
  const std::string logPath_;
  std::unique_ptr<ChildProcess> session_;
};

// A fresh folder /tmp/PREFIX-XXXXXX holding xdg/ and velmo/ (0700) and
// PlugIns/ with `plugInBundle` linked in, made this process's runtime,
// platform runtime and plug-ins folders, with PipeWire's remote and the
// session bus unset, as the plug-in's PipeWire tests need. Empty, with *why,
// when it cannot be made.
std::string makePlugInTestHome(const std::string& prefix, const std::string& plugInBundle, std::string* why);

}  // namespace velmo::test
