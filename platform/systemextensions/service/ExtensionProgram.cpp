#include "platform/systemextensions/service/ExtensionProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/dispatch/DispatchClock.h"
#include "platform/os/stdio.h"

extern char** environ;

namespace systemextensions {
namespace {

constexpr std::uint64_t kSecond = 1000000000ull;
constexpr std::uint64_t kSteadyRun = 10 * kSecond;
constexpr unsigned kLongestBackOffShift = 5;  // 32 s
constexpr std::int64_t kKillAfter = 5 * NSEC_PER_SEC;

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + ::strsignal(WTERMSIG(status));
  return "ended";
}

void say(const std::string& line) { os::write(os::standardError(), "velmo-sysextd: " + line + "\n"); }

}  // namespace

std::shared_ptr<ExtensionProgram> ExtensionProgram::create(std::string identifier, std::string executable,
                                                           std::string logPath, dispatch_queue_t queue) {
  return std::shared_ptr<ExtensionProgram>(
      new ExtensionProgram(std::move(identifier), std::move(executable), std::move(logPath), std::move(queue)));
}

ExtensionProgram::ExtensionProgram(std::string identifier, std::string executable, std::string logPath,
                                   dispatch_queue_t queue)
    : identifier_(std::move(identifier)),
      executable_(std::move(executable)),
      logPath_(std::move(logPath)),
      queue_(std::move(queue)) {}

void ExtensionProgram::start() {
  if (pid_ != 0 || stopping_) return;
  ++generation_;
  restartPending_ = false;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  // Nothing else of the service's process: descriptors it inherited from
  // whoever started it, or that code sharing its process leaves open across
  // exec, would otherwise live on in every program it starts.
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The service blocks the signals it waits for; its programs must not inherit that.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own process group, so a terminal's Ctrl-C reaches the service, which stops it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>(executable_.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, executable_.c_str(), &files, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    lastExit_ = std::string("could not be started: ") + ::strerror(rc);
    say(identifier_ + " " + lastExit_);
    // Treated like a crash at once, so the back-off applies.
    pid_ = -1;
    dispatch_async(queue_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->exited(-1, 0);
    });
    return;
  }
  pid_ = pid;
  startedAt_ = dispatch::clockNow();
  say(identifier_ + " started, pid " + std::to_string(pid));
  // One waiter per run: blocking waitpid reaps only this child.
  std::thread([weak = weak_from_this(), queue = queue_, pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    dispatch_async(queue, [weak, pid, status] {
      if (auto self = weak.lock()) self->exited(pid, status);
    });
  }).detach();
}

void ExtensionProgram::exited(pid_t pid, int status) {
  if (pid != pid_) return;
  pid_ = 0;
  if (pid > 0) {
    lastExit_ = describeExit(status);
    say(identifier_ + " (pid " + std::to_string(pid) + ") " + lastExit_);
  }
  if (stopping_) {
    auto waiting = std::move(whenStopped_);
    whenStopped_.clear();
    for (auto& f : waiting) f();
    return;
  }
  const bool quick = pid <= 0 || dispatch::clockNow() - startedAt_ < kSteadyRun;
  quickFailures_ = quick ? quickFailures_ + 1 : 1;
  const unsigned shift = quickFailures_ - 1 < kLongestBackOffShift ? quickFailures_ - 1 : kLongestBackOffShift;
  const std::uint64_t delay = kSecond << shift;
  say(identifier_ + " restarts in " + std::to_string(delay / kSecond) + " s");
  restartPending_ = true;
  const std::uint64_t generation = generation_;
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<std::int64_t>(delay)), queue_,
                 [weak = weak_from_this(), generation] {
                   auto self = weak.lock();
                   if (!self || self->generation_ != generation || self->stopping_) return;
                   ++self->restarts_;
                   self->start();
                 });
}

void ExtensionProgram::stop(std::function<void()> stopped) {
  const bool again = stopping_;
  stopping_ = true;
  ++generation_;
  restartPending_ = false;
  if (pid_ == 0) {
    if (stopped) stopped();
    return;
  }
  if (stopped) whenStopped_.push_back(std::move(stopped));
  if (pid_ < 0) return;  // a failed start is reported at once
  if (again) return;     // signalled already; its SIGKILL stays due when it was
  ::kill(pid_, SIGTERM);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kKillAfter), queue_, [weak = weak_from_this(), pid = pid_] {
    auto self = weak.lock();
    if (self && self->pid_ == pid) ::kill(pid, SIGKILL);
  });
}

std::string ExtensionProgram::status() const {
  std::string text;
  if (pid_ > 0) {
    text = "running, pid " + std::to_string(pid_);
  } else if (restartPending_) {
    text = "waiting to restart";
  } else {
    text = "stopped";
  }
  text += ", restarts " + std::to_string(restarts_);
  if (!lastExit_.empty()) text += ", last " + lastExit_;
  return text;
}

}  // namespace systemextensions
