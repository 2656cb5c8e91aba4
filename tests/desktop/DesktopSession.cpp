/*
 * Starts the session script under dbus-run-session and moves this process onto the desktop it sets
 * up. start() first changes the process environment, which the child inherits, then polls the
 * runtime directory for the session-bus file and takes the bus address and display from files
 * there. stop() ends the child but leaves the environment as start() set it.
 */
#include "tests/desktop/DesktopSession.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace velmo::test {
namespace {

bool onPath(const std::string& program) {
  // Absolute names are checked as they stand, since directories such as /usr/libexec are not
  // normally on PATH. `program` must not be empty.
  if (program.front() == '/') return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Empty PATH entries are skipped, not read as the current directory as a shell would.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A file that is missing or empty gives an empty string, not an error.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

DesktopSession::DesktopSession(std::string runtimeDir, std::string home, std::string logPath)
    : runtimeDir_(std::move(runtimeDir)), home_(std::move(home)), logPath_(std::move(logPath)) {}

std::string DesktopSession::missingPrograms() {
  std::string missing;
  for (const char* program : {"dbus-run-session", "dbus-update-activation-environment", "gdbus", "Xvfb", "pipewire",
                              "wireplumber", "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gtk",
                              "/usr/libexec/xdg-permission-store"}) {
    if (!onPath(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  return missing.empty() ? "" : "not installed: " + missing + " (scripts/install-deps installs them)";
}

bool DesktopSession::start(std::string* why) {
  ::setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("PIPEWIRE_REMOTE");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Must follow the environment changes above, because the child gets its copy when it starts. The
  // variables unset there would otherwise point its programs at a desktop already running.
  session_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-run-session", "--", VELMO_DESKTOP_SESSION_SCRIPT},
                                     false, logPath_);
  const std::string bus = runtimeDir_ + "/session-bus";
  // 600 rounds of 50 ms make the 30 seconds named in the message below.
  for (int i = 0; i < 600; ++i) {
    // This one file stands for the whole session being ready: the display file is read straight
    // after it, so the script has to write that one first.
    if (fs::exists(bus)) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", firstLine(bus).c_str(), 1);
      ::setenv("DISPLAY", firstLine(runtimeDir_ + "/display").c_str(), 1);
      return true;
    }
    // A session that has died cannot become ready, so its log is handed back now instead of after
    // the full wait.
    if (!session_->running()) {
      std::ifstream log(logPath_);
      std::stringstream text;
      text << log.rdbuf();
      *why = "the desktop session ended at once:\n" + text.str();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "the desktop session was not ready in 30 seconds (see " + logPath_ + ")";
  return false;
}

void DesktopSession::stop() {
  if (session_) session_->stop();
  // Leaves nothing to stop, so the destructor can call this again after an explicit stop().
  session_.reset();
}

}  // namespace velmo::test
