// The host program itself, started as the user would start it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace {

// Runs the host with its output on a pipe; the environment is the test's
// plus `settings`.
class HostProgram {
 public:
  explicit HostProgram(const std::vector<std::string>& settings) {
    int fds[2];
    // Close-on-exec keeps the pipe's own ends out of the host; the copies made below on standard
    // output and standard error do not carry the flag and stay open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, fds[1], STDERR_FILENO);
    // The settings come first because glibc's getenv takes the first entry of a name, so they win
    // over the test's own environment.
    std::vector<std::string> env = settings;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // Pointers are taken only once env is complete, as growing the vector could move the strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMO_HOST_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &files, nullptr, argv, envp.data()), 0);
    // The write end is closed next. While this process held it, reading would never report the end
    // of the output, even with the host gone.
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~HostProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads output until `text` shows (true) or the output ends or the bound passes.
  bool waitForOutput(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The search covers all output so far, so a text split between two reads is found and one
    // already read returns at once.
    while (output_.find(text) == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  int signalAndWait(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped, so the destructor must not kill or wait for a number that the system
    // may have given to another process.
    pid_ = 0;
    waitForOutput("\x01");  // the rest of the output, up to its end
    return status;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string output_;
};

TEST(HostProgram, QuittingWithinTheFirstFiveSecondsActsOnNeitherBranch) {
  velmo::test::TemporaryDirectory dir;
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const char* version : {"14.6", "13.6"}) {
      SCOPED_TRACE(std::string(version) + " " + strsignal(signal));
      HostProgram host({"VELMO_PLATFORM_SYSTEM_LOG=stderr", "VELMO_PLATFORM_OS_VERSION=" + std::string(version),
                        "VELMO_PLATFORM_RUNTIME_DIR=" + dir.path(), "VELMO_PLATFORM_USER_DIR=" + dir.path()});
      // The launch line shows that the program is up; the signal then has to fall inside the five
      // seconds before either branch acts.
      ASSERT_TRUE(host.waitForOutput("Here mac os version is")) << host.output();
      const int status = host.signalAndWait(signal);
      // A normal exit means the program handled the signal; the default action would show as a
      // death by signal, without an exit status.
      ASSERT_TRUE(WIFEXITED(status)) << host.output();
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(host.output().find("installDriver"), std::string::npos) << host.output();
      EXPECT_FALSE(std::filesystem::exists(dir / "systemextensions.socket"));
    }
  }
}

}  // namespace
