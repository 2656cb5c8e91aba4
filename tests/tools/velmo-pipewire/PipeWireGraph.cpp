/*
 * Runs a private PipeWire session for a test and prepares the folders and environment it lives in.
 * A test checks for missing programs, makes its home, which points XDG_RUNTIME_DIR at a new
 * folder, and then starts the graph there. The order matters: the child shell finds the daemon's
 * socket through the inherited variable, while start() looks in the folder given to the
 * constructor, so both must name the same one.
 */
#include "tests/tools/velmo-pipewire/PipeWireGraph.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace velmo::test {

namespace {
// Tests only that the file exists, not that it can be executed. Empty PATH entries are skipped.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::error_code ignored;
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / program, ignored)) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}
}  // namespace

std::string PipeWireGraph::missingPrograms() {
  std::string missing;
  for (const char* program : {"dbus-run-session", "pipewire", "wireplumber", "gst-launch-1.0", "pw-dump"}) {
    if (!onPath(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
  }
  return missing.empty() ? "" : "not installed: " + missing + " (scripts/install-deps installs them)";
}

bool PipeWireGraph::start(std::string* why) {
  std::error_code ignored;
  // A socket file left by an earlier run would end the wait below before the new daemon is
  // listening.
  std::filesystem::remove(std::filesystem::path(runtimeDir_) / "pipewire-0", ignored);
  // The session manager needs the daemon's socket before it starts.
  session_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "dbus-run-session", "--", "sh", "-c",
          "pipewire & p=$!; "
          "for i in $(seq 100); do [ -S \"$XDG_RUNTIME_DIR/pipewire-0\" ] && break; sleep 0.05; done; "
          "wireplumber & w=$!; trap 'kill $w $p 2>/dev/null' TERM INT; wait"},
      false, logPath_);
  const auto socket = std::filesystem::path(runtimeDir_) / "pipewire-0";
  // 200 tries 25 ms apart make the 5 seconds of the message. Success means that the socket exists;
  // the session manager may still be starting.
  for (int i = 0; i < 200; ++i) {
    if (!session_->running()) {
      *why = "the PipeWire daemon ended at once (see " + logPath_ + ")";
      return false;
    }
    if (std::filesystem::exists(socket, ignored)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  *why = "the PipeWire daemon made no socket in 5 seconds (see " + logPath_ + ")";
  return false;
}

void PipeWireGraph::stop() {
  if (session_) session_->stop();
  session_.reset();
}

std::string makePlugInTestHome(const std::string& prefix, const std::string& plugInBundle, std::string* why) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) {
    *why = "cannot make a folder under /tmp: " + std::string(std::strerror(errno));
    return "";
  }
  const std::string base = pattern, xdg = base + "/xdg", velmoDir = base + "/velmo", plugIns = base + "/PlugIns";
  if (::mkdir(xdg.c_str(), 0700) != 0 || ::mkdir(velmoDir.c_str(), 0700) != 0) {
    *why = "cannot make the runtime folders in " + base + ": " + std::strerror(errno);
    return "";
  }
  std::error_code error;
  // Both steps share one error: the link is tried only if this succeeds, so the first failure is
  // the one reported.
  std::filesystem::create_directories(plugIns, error);
  if (!error)
    std::filesystem::create_directory_symlink(plugInBundle, plugIns + "/com.drexwerk.velmovideo.plugin", error);
  if (error) {
    *why = "cannot link the plug-in into " + plugIns + ": " + error.message();
    return "";
  }
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  ::setenv("VELMO_PLATFORM_RUNTIME_DIR", velmoDir.c_str(), 1);
  ::setenv("VELMO_PLATFORM_PLUGINS_DIR", plugIns.c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return base;
}

}  // namespace velmo::test
