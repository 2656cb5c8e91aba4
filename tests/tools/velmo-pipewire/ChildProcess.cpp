/*
 * Starts a program in a process group of its own, reads its piped output against a deadline, and
 * ends the whole group. pid_ tells the state: it is set from a successful start until reap has
 * collected the process, and -1 otherwise. running, stop and kill all go through reap, so the exit
 * status is recorded once. readExactly and readAll share partial_, and both use it up before they
 * touch the pipe.
 */
#include "tests/tools/velmo-pipewire/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace velmo::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool captureOutput, const std::string& logPath) {
  std::vector<char*> args;
  // These pointers borrow the strings of `argv`, which outlive the spawn call. The first entry is
  // the program, so `argv` must not be empty.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on its standard
  // output stays open.
  if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  } else if (!logPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (!logPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child gets an empty signal mask and default handlers, so a SIGTERM that the test process
  // blocks or ignores still ends it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // posix_spawnp returns the error number, and pid_ is not reliable after a failure, hence the
  // reset.
  if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept this end open, reading would never reach the end of the output.
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  output_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  // The pipe stays open until the program has ended, since writing to a closed one would raise
  // SIGPIPE.
  stop();
  if (output_ >= 0) ::close(output_);
}

// Returns true once there is nothing left to wait for. status_ holds the raw waitpid value: exit
// code 3 reads as 768 on Linux and needs WEXITSTATUS.
bool ChildProcess::reap(bool block) {
  if (pid_ < 0) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (done == pid_ || (done < 0 && errno == ECHILD)) {
    status_ = status;
    pid_ = -1;
    return true;
  }
  return false;
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  // reap sets pid_ to -1, yet the group is still signalled afterwards.
  const pid_t group = pid_;
  ::kill(-group, SIGTERM);
  // One deadline covers both loops: if the leader uses up the grace, the remaining members get
  // SIGKILL at once.
  const auto end = std::chrono::steady_clock::now() + grace;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(-group, SIGKILL);
      reap(true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The group's other members (a daemon's children) may outlive its leader a moment.
  while (::kill(-group, 0) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(-group, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  reap(true);
}

bool ChildProcess::readExactly(std::uint8_t* into, std::size_t size, std::chrono::milliseconds timeout) {
  if (output_ < 0) return false;
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::size_t got = std::min(size, partial_.size());
  std::copy_n(partial_.begin(), got, into);
  partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(got));
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // `got` is below `size` only when partial_ was emptied above, so the bytes go back in their
      // order. After a time-out with 4 of 10 bytes, the next call takes those 4 and reads 6 more.
      partial_.insert(partial_.begin(), into, into + got);
      return false;
    }
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(output_, into + got, size - got);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
  std::string text(partial_.begin(), partial_.end());
  partial_.clear();
  if (output_ < 0) return text;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    // The end comes when every holder of the write end has closed it, children that inherited it
    // included.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace velmo::test
