#pragma once
// A private desktop for one test: a session bus (dbus-run-session) with an X
// display, the desktop portal and its access backend allowed to start, the
// camera permission a person would give, and a PipeWire daemon with its
// session manager (the desktop-session script beside this file). Its bus
// and display become this process's, so every program the test starts
// afterwards lives on that desktop.

#include <memory>
#include <string>

#include "tests/tools/velmo-pipewire/ChildProcess.h"

namespace velmo::test {

class DesktopSession {
 public:
  // `runtimeDir` is XDG_RUNTIME_DIR (private, 0700); `home` the session's HOME.
  DesktopSession(std::string runtimeDir, std::string home, std::string logPath);
  ~DesktopSession() { stop(); }

  // Why the session cannot run here (a program missing), or empty.
  static std::string missingPrograms();
  // Starts it and waits until the portal offers its Camera interface; false with the reason.
  bool start(std::string* why);
  void stop();

 private:
  const std::string runtimeDir_;
  const std::string home_;
  const std::string logPath_;
  std::unique_ptr<ChildProcess> session_;
};

}  // namespace velmo::test
