#include "platform/systemextensions/service/ExtensionProgram.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/os/stdio.h"
#include "platform/systemextensions/service/StateFiles.h"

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
                                                           std::string logPath, dispatch_queue_t queue,
                                                           std::shared_ptr<ProcessReaper> reaper,
                                                           std::shared_ptr<const ProgramRecords> records) {
  return std::shared_ptr<ExtensionProgram>(new ExtensionProgram(std::move(identifier), std::move(executable),
                                                                std::move(logPath), std::move(queue), std::move(reaper),
                                                                std::move(records)));
}

ExtensionProgram::ExtensionProgram(std::string identifier, std::string executable, std::string logPath,
                                   dispatch_queue_t queue, std::shared_ptr<ProcessReaper> reaper,
                                   std::shared_ptr<const ProgramRecords> records)
    : identifier_(std::move(identifier)),
      executable_(std::move(executable)),
      logPath_(std::move(logPath)),
      queue_(std::move(queue)),
      reaper_(std::move(reaper)),
      records_(std::move(records)) {}

pid_t ExtensionProgram::spawn(const std::string& mark, std::string* error) const {
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  char* argv[] = {const_cast<char*>(executable_.c_str()), nullptr};
  const char* program = executable_.c_str();
  // The log is opened here, once, and refused unless it is a regular file:
  // a FIFO put in its place would otherwise hold the child in its open, and
  // the service waiting for the child's report.
  const int out = state::openRegular(logPath_, O_WRONLY | O_CREAT | O_APPEND, error);
  if (out < 0) {
    *error = "its log: " + *error;
    return 0;
  }
  // The service's environment with the program's mark, which tells a later
  // service the program and its children from every other process.
  const std::string markEntry = std::string(ProgramRecords::kMarkName) + "=" + mark;
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(std::string(ProgramRecords::kMarkName) + "=")) continue;
    environment.push_back(*entry);
  }
  environment.push_back(const_cast<char*>(markEntry.c_str()));
  environment.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + ::strerror(errno);
    ::close(out);
    return 0;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("cannot fork: ") + ::strerror(errno);
    ::close(report[0]);
    ::close(report[1]);
    ::close(out);
    return 0;
  }
  if (pid == 0) {
    // It dies with the service. The service's workers that fork live as
    // long as its process, and a service that died before this line is seen
    // as a new parent here.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // Its own process group, so a terminal's Ctrl-C reaches the service,
    // which stops it, and a later service can end its children with it.
    ::setpgid(0, 0);
    // The service blocks the signals it waits for; its programs must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) ::signal(signal, SIG_DFL);
    int failure = 0;
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) {
      failure = errno;
    } else {
      // Nothing else of the service's process: descriptors it inherited
      // from whoever started it, or that code sharing its process leaves
      // open across exec, would otherwise live on in every program.
      ::close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC);
      ::execve(program, argv, environment.data());
      failure = errno;
    }
    [[maybe_unused]] const ssize_t ignored = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(out);
  int failure = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == sizeof failure) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *error = ::strerror(failure);
    return 0;
  }
  return pid;
}

void ExtensionProgram::start() {
  if (pid_ != 0 || stopping_) return;
  ++generation_;
  restartPending_ = false;
  std::string error;
  const std::string mark = ProgramRecords::newMark();
  const pid_t pid = spawn(mark, &error);
  if (pid > 0) {
    auto weak = weak_from_this();
    auto queue = queue_;
    if (!reaper_->watch(
            pid,
            [weak, queue, pid](int status) {
              dispatch_async(queue, [weak, pid, status] {
                if (auto self = weak.lock()) self->exited(pid, status);
              });
            },
            &error)) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
      lastExit_ = "could not be started: " + error;
      say(identifier_ + " " + lastExit_);
      pid_ = -1;
      dispatch_async(queue_, [weak] {
        if (auto self = weak.lock()) self->exited(-1, 0);
      });
      return;
    }
    pid_ = pid;
    startedAt_ = dispatch_time(DISPATCH_TIME_NOW, 0);
    records_->record(identifier_, pid, mark);
    say(identifier_ + " started, pid " + std::to_string(pid));
    return;
  }
  lastExit_ = "could not be started: " + error;
  say(identifier_ + " " + lastExit_);
  // Treated like a crash at once, so the back-off applies.
  pid_ = -1;
  dispatch_async(queue_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->exited(-1, 0);
  });
}

void ExtensionProgram::exited(pid_t pid, int status) {
  if (pid != pid_) return;
  pid_ = 0;
  if (pid > 0) {
    records_->forget(identifier_);
    lastExit_ = describeExit(status);
    say(identifier_ + " (pid " + std::to_string(pid) + ") " + lastExit_);
  }
  if (stopping_) {
    auto waiting = std::move(whenStopped_);
    whenStopped_.clear();
    for (auto& f : waiting) f();
    return;
  }
  const bool quick = pid <= 0 || dispatch_time(DISPATCH_TIME_NOW, 0) - startedAt_ < kSteadyRun;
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
  // The program and what it started in its own group.
  reaper_->signalGroup(pid_, SIGTERM);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, kKillAfter), queue_, [weak = weak_from_this(), pid = pid_] {
    auto self = weak.lock();
    if (self && self->pid_ == pid) self->reaper_->signalGroup(pid, SIGKILL);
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
