/*
 * Runs a private PipeWire session as one child process: a shell under its own session bus starts
 * the daemon, waits for its socket and then starts the session manager. The socket file is the
 * only sign of readiness, so start() removes an old one before launching and then polls for the
 * new one.
 */
#include "tests/tools/velmo-pipewire/PipeWireGraph.h"

#include <filesystem>
#include <thread>

namespace velmo::test {

namespace {
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes the end of the string so that a trailing colon is read as one last empty
  // entry, which is skipped: for "/a:" the second pass starts at 3, the size, and finds nothing
  // more.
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
  std::filesystem::remove(std::filesystem::path(runtimeDir_) / "pipewire-0", ignored);
  // The session manager needs the daemon's socket before it starts.
  session_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                               "pipewire & p=$!; "
                               "for i in $(seq 100); do [ -S \"$XDG_RUNTIME_DIR/pipewire-0\" ] && break; sleep 0.05; done; "
                               "wireplumber & w=$!; trap 'kill $w $p 2>/dev/null' TERM INT; wait"},
      false, logPath_);
  // The shell polls for this same path on its own, so the file's appearance shows the daemon is
  // up, not yet the session manager.
  const auto socket = std::filesystem::path(runtimeDir_) / "pipewire-0";
  // 200 polls of 25 ms make the 5 seconds named in the message below.
  for (int i = 0; i < 200; ++i) {
    // Checked before the socket, so a session that dies early is reported at once.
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
  // The null check lets stop() run before any start and again from the destructor.
  if (session_) session_->stop();
  session_.reset();
}

}  // namespace velmo::test
