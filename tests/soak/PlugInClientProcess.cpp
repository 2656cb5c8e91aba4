/*
 * Starts this same program again as a child with its standard output on a pipe, and follows it
 * until it is reaped. spawn() hands the process id and the read end to the object; waitForLine()
 * collects what it reads in pending_ and takes whole lines off it, while waitForExit() and kill()
 * work on the process id. pid_ becomes -1 once the child is reaped or cannot be waited for, and
 * both of these test it first, so that an id the system may have reused is not signalled.
 */
#include "tests/soak/PlugInClientProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace velmo::soak {
namespace {

using Clock = std::chrono::steady_clock;

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

std::unique_ptr<PlugInClientProcess> PlugInClientProcess::spawn(const std::vector<std::string>& arguments,
                                                                std::string* error) {
  std::error_code unreadable;
  // The link names the running binary itself, so the child is the same build whatever folder or
  // argv[0] the soak was started with.
  std::string program = std::filesystem::read_symlink("/proc/self/exe", unreadable).string();
  if (unreadable) {
    *error = "cannot find this program: " + unreadable.message();
    return nullptr;
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  cmio::UniqueFd readEnd(pipeFds[0]);
  cmio::UniqueFd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, but the copy that dup2 makes on standard output is not, so
  // that copy stays open in the new program.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  // A camera-using application shares no descriptor with the soak: not
  // every socket here is close-on-exec (the sender's and the camera
  // service's accepted ones are not), and a copy held by the child would
  // keep a connection open after its owner closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<std::string> words = arguments;
  std::vector<char*> argv{program.data()};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int status = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (status != 0) {
    *error = "cannot start " + program + ": " + std::strerror(status);
    return nullptr;
  }
  // Only the read end is kept. waitForLine() learns that the child has ended from read() returning
  // 0, which cannot happen while this process still holds a write end.
  return std::unique_ptr<PlugInClientProcess>(new PlugInClientProcess(pid, std::move(readEnd)));
}

PlugInClientProcess::~PlugInClientProcess() { kill(); }

bool PlugInClientProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout, std::string* line,
                                      std::string* error) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Lines already read are served before the clock is looked at, so one that is waiting here
    // counts even when the deadline has passed. A half line stays in pending_ until a later read
    // completes it.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string next = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (next.starts_with(prefix)) {
        *line = std::move(next);
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      *error = "no \"" + prefix + "\" from the plug-in client " + std::to_string(pid_) + " within " +
               std::to_string(timeout.count()) + " ms";
      return false;
    }
    pollfd watch{output_.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[512];
    const ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *error = "the plug-in client " + std::to_string(pid_) + " ended before \"" + prefix + "\"";
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool PlugInClientProcess::waitForExit(std::chrono::milliseconds timeout, std::string* error) {
  if (pid_ < 0) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      const pid_t pid = pid_;
      // Cleared before the status is judged, so that the destructor's kill() does nothing
      // whichever way the child ended.
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      *error = "the plug-in client " + std::to_string(pid) + " ended with " + describeStatus(status);
      return false;
    }
    if (reaped < 0 && errno != EINTR) {
      *error = std::string("waitpid: ") + std::strerror(errno);
      pid_ = -1;
      return false;
    }
    if (Clock::now() >= deadline) {
      *error = "the plug-in client " + std::to_string(pid_) + " did not end within " + std::to_string(timeout.count()) +
               " ms";
      kill();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PlugInClientProcess::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The wait is repeated when a signal interrupts it; otherwise the killed child could be left
  // unreaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace velmo::soak
