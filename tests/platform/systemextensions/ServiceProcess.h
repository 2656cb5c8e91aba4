#pragma once
// The real service program, started behind a command that sets its limits
// (prlimit, unshare, setpriv), with its standard error in a file; and one
// request on a connection of its own that gives up after a timeout, as a
// test of a service in trouble needs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/systemextensions/ServiceMessage.h"
#include "platform/systemextensions/ServicePaths.h"

extern char** environ;

namespace velmo::test {

class ServiceProcess {
 public:
  ServiceProcess(std::vector<std::string> command, const std::string& logPath) : log_(logPath) {
    command.push_back(systemextensions::serviceProgramPath());
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&files, STDERR_FILENO, STDOUT_FILENO);
    if (::posix_spawnp(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&files);
  }
  ~ServiceProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Still running (not ended, not a zombie waiting for this process).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = status;
      pid_ = 0;
    }
    return pid_ > 0;
  }
  // How it ended, once running() has seen it end.
  int endStatus() const { return ended_; }
  void killHard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &ended_, 0);
    pid_ = 0;
  }
  std::string log() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  const std::string log_;
  pid_t pid_ = 0;
  int ended_ = 0;
};

// A connection to the service's socket; -1 when none could be made.
inline int connectToService() {
  const std::string path = systemextensions::serviceSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A service that no longer accepts fills its backlog; a connect then
  // waits, for this long at most.
  timeval bound{2, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The answer's last field of each message ("ok", a line, an error's text),
// or nothing when the connection failed, closed or stayed silent `timeout` long.
inline std::optional<std::vector<std::string>> askService(const systemextensions::Message& request,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const int fd = connectToService();
  if (fd < 0) return std::nullopt;
  timeval wait{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string line = systemextensions::encodeMessage(request);
  std::vector<std::string> answer;
  std::string buffer;
  bool complete = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  while (complete) {
    if (const auto end = buffer.find('\n'); end != std::string::npos) {
      const auto message = systemextensions::decodeMessage(std::string_view(buffer).substr(0, end));
      buffer.erase(0, end + 1);
      if (!message) break;
      answer.push_back(message->back());
      if ((*message)[0] != "line") break;
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) complete = false;
    if (n > 0) buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  return answer;
}

}  // namespace velmo::test
