#pragma once
// The sockets a program started by this process holds from it: those it
// did not mark close-on-exec. A child that holds a copy of a connection
// keeps it open after its owner closes it, so the peer never sees the
// close. A real child is asked, since scanning our own descriptors would
// race the threads that open and close them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace velmo::test {

// One line per socket the child holds ("socket:[inode]"), or a line that
// says why the child could not be asked.
inline std::vector<std::string> socketsInheritedByChildren() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"cannot make a pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child lists its own descriptors: what it was handed at exec.
  char sh[] = "/bin/sh", c[] = "-c", script[] = "for f in /proc/self/fd/*; do readlink \"$f\"; done";
  char* argv[] = {sh, c, script, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) return {"cannot start /bin/sh"};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<std::string> sockets;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind("socket:", 0) == 0) sockets.push_back(line);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return sockets;
}

}  // namespace velmo::test
