/*
 * Starts a dbus-daemon for one test and ends it with the object. The constructor writes a
 * configuration, spawns the daemon with its standard output on a pipe, and takes the first line
 * printed there as the address. On failure address_ stays empty and failure_ says why, so callers
 * check the address before using the bus.
 */
#include "tests/platform/systemextensions/PrivateSessionBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace velmo::test {
namespace {

// Returns the full path of the first executable match, or an empty string; posix_spawn() needs
// that path because it does not search PATH itself.
std::string programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

bool PrivateSessionBus::available() { return !programOnPath("dbus-daemon").empty(); }

bool PrivateSessionBus::canRunAsAnotherUser() { return ::geteuid() == 0 && !programOnPath("setpriv").empty(); }

PrivateSessionBus::PrivateSessionBus(const std::string& folder, std::optional<uid_t> owner) {
  const std::string config = folder + "/session.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon reads it. With an owner, an extra rule admits other users, whom a session bus
  // otherwise turns away.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path=" +
                               folder +
                               "/bus</listen>\n"
                               "  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n" +
                               std::string(owner ? "    <allow user=\"*\"/>\n" : "") +
                               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                               "    <allow eavesdrop=\"true\"/>\n"
                               "    <allow own=\"*\"/>\n"
                               "  </policy>\n"
                               "</busconfig>\n";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    failure_ = "no pipe";
    return;
  }
  std::vector<std::string> command;
  if (owner) {
    const std::string id = std::to_string(*owner);
    command = {programOnPath("setpriv"), "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  // With --nofork the daemon keeps the spawned process id, also behind setpriv, which replaces
  // itself with it. The destructor can therefore signal and reap it through pid_.
  for (const std::string& argument : {programOnPath("dbus-daemon"), "--config-file=" + config, std::string("--nofork"),
                                      std::string("--print-address=1")}) {
    command.push_back(argument);
  }
  const std::string program = command[0];
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Its complaints (it cannot raise its descriptor limit in a sandbox) stay out of the test's output.
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (folder + "/dbus-daemon.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // posix_spawn() returns an error number and may leave pid_ unspecified, so it is reset to -1 for
  // the checks that follow.
  if (::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    failure_ = "cannot start " + program;
    return;
  }
  // Its first line is the address, once it listens.
  std::string line;
  // Ends at a newline, at end of file, or after 10 seconds without a byte. End of file can arrive
  // when the daemon dies only because the parent has closed its own write end.
  for (;;) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) break;
    char c = 0;
    if (::read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(out[0]);
  if (line.empty()) {
    failure_ = "dbus-daemon printed no address";
    return;
  }
  address_ = line;
}

// The guard matters: kill() with -1 would signal every process it may reach, and with 0 the test's
// own group. Waiting afterwards leaves no zombie.
PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace velmo::test
