// Every program the package installs, the host application's and the camera
// extension's included, answers --help and --version from the build tree:
// exit status 0, its text on standard output, nothing on standard error, and
// nothing else: no file, socket or folder appears in an empty home, runtime
// folder, temporary folder or working folder, and no process stays behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace {

struct Program {
  std::string name;
  std::string path;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

// VELMO_INSTALLED_PROGRAMS: "name=path|name=path|...", the build's list of what the package installs.
std::vector<Program> installedPrograms() {
  std::vector<Program> programs;
  std::stringstream list(VELMO_INSTALLED_PROGRAMS);
  for (std::string entry; std::getline(list, entry, '|');) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) programs.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
  }
  return programs;
}

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not end by itself in time
  std::string out, err;
};

// Runs `argv` in `folder` with only `environment`, in a process group of its
// own; ended (and reported as not ending) after `limit`.
Outcome runProgram(const std::vector<std::string>& argv, const std::string& folder,
                   const std::vector<std::string>& environment, std::chrono::seconds limit) {
  Outcome run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return run;
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&files, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &files, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    run.err = "cannot start " + argv[0];
    return run;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    ::usleep(1000);
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  // Anything it started in its group goes too; that it was there is reported.
  if (::kill(-pid, 0) == 0) {
    ::kill(-pid, SIGKILL);
    run.err += "\n(processes of its group were still running)";
    run.status = -1;
  }
  return run;
}

// Ends every process whose environment holds `marker` (a program that left
// its process group, as a daemon does, keeps its environment); their pids.
std::vector<pid_t> endProcessesWith(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = velmo::test::readFile(it->path() / "environ");
    if (environment.find(marker + '\0') == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    ::kill(pid, SIGKILL);
    found.push_back(pid);
  }
  return found;
}

// Everything below `folder`, as paths relative to it.
std::vector<std::string> contents(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    found.push_back(fs::relative(it->path(), folder).string());
  }
  return found;
}

class ProgramHelpTest : public ::testing::TestWithParam<std::tuple<Program, std::string>> {};

TEST_P(ProgramHelpTest, AnswersWithoutSideEffects) {
  const auto& [program, option] = GetParam();
  ASSERT_EQ(::access(program.path.c_str(), X_OK), 0) << program.path;
  velmo::test::TemporaryDirectory dir;
  const std::vector<std::string> folders = {"home", "runtime", "tmp", "work"};
  for (const auto& folder : folders) ASSERT_EQ(::mkdir((dir / folder).c_str(), 0700), 0) << folder;
  // Only what a desktop session gives every program: nothing of this test's
  // own settings, no session bus, no PipeWire address.
  std::vector<std::string> environment = {"HOME=" + dir / "home", "XDG_RUNTIME_DIR=" + dir / "runtime",
                                          "TMPDIR=" + dir / "tmp", "PATH=/usr/bin:/bin"};
  for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(sanitizer)) environment.push_back(std::string(sanitizer) + "=" + value);
  }
  // The host application would start its work five seconds after launch.
  const Outcome run = runProgram({program.path, option}, dir / "work", environment, std::chrono::seconds(10));

  EXPECT_EQ(run.status, 0) << program.name << " " << option << " (-1: did not end by itself)\nstderr: " << run.err;
  EXPECT_EQ(run.err, "") << program.name << " " << option;
  ASSERT_FALSE(run.out.empty()) << program.name << " " << option << " printed nothing";
  if (option == "--version") {
    EXPECT_NE(run.out.find(VELMO_PROJECT_VERSION), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
  } else {
    EXPECT_NE(run.out.find("usage"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--version"), std::string::npos) << "the help names --version:\n" << run.out;
  }
  EXPECT_EQ(endProcessesWith("XDG_RUNTIME_DIR=" + dir / "runtime"), std::vector<pid_t>{})
      << program.name << " " << option << " left these processes running";
  for (const auto& folder : folders) {
    EXPECT_EQ(contents(dir / folder), std::vector<std::string>{})
        << program.name << " " << option << " left these in its " << folder << " folder";
  }
}

INSTANTIATE_TEST_SUITE_P(Installed, ProgramHelpTest,
                         ::testing::Combine(::testing::ValuesIn(installedPrograms()),
                                            ::testing::Values(std::string("--help"), std::string("--version"))),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name + std::get<1>(info.param);
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST(InstalledPrograms, TheListHoldsEveryProgramOfThePackage) {
  std::vector<std::string> names;
  for (const auto& program : installedPrograms()) names.push_back(program.name);
  for (const char* expected : {"velmo-sender", "velmo-camera", "velmo-pipewire", "velmo-uyvy-png", "velmo-sysextd",
                               "velmo-sysext", "velmo-link-monitor", "velmo-room-device", "com.Tavick.RoomDevice"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

}  // namespace
