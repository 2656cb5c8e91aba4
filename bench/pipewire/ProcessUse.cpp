/*
 * Starts benchmark children with their output sent to a log, stops them, and reads back what they
 * did. A pid from spawnLogged goes to threadUse while the child runs and to endProcess at the end,
 * which also reaps it. threadUse reads running totals, so the cost of an interval is the
 * difference between two calls. The log helpers reopen the file at each call and so see what the
 * child has written by then.
 */
#include "bench/pipewire/ProcessUse.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "bench/support/Measure.h"

extern char** environ;

namespace velmo::bench {

pid_t spawnLogged(const std::string& program, const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so standard output is already the log here. Both
  // descriptors share one file offset, and neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) die(program, "cannot start " + argv[0]);
  return pid;
}

void endProcess(pid_t pid, int signal) {
  // kill() takes 0 as the caller's whole process group and -1 as every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, signal);
  ::waitpid(pid, nullptr, 0);
}

std::map<std::string, ThreadUse> threadUse(pid_t pid) {
  std::map<std::string, ThreadUse> byName;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return byName;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(dir + "/" + entry->d_name + "/schedstat");
    std::ifstream comm(dir + "/" + entry->d_name + "/comm");
    std::uint64_t onCpu = 0, waiting = 0, runs = 0;
    std::string name;
    std::getline(comm, name);
    // A thread that ends during the walk has no readable schedstat and is skipped.
    if (stat >> onCpu >> waiting >> runs) {
      // Threads with the same name are summed: two at 3000000 and 2000000 ns give one entry of
      // 5000000.
      byName[name].cpuNanos += onCpu;
      byName[name].runs += runs;
    }
  }
  closedir(tasks);
  return byName;
}

std::uint64_t totalCpu(const std::map<std::string, ThreadUse>& byName) {
  std::uint64_t sum = 0;
  for (const auto& [name, use] : byName) sum += use.cpuNanos;
  return sum;
}

bool fileContains(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

std::string lastLineWith(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line, found;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) found = line;
  }
  return found;
}

}  // namespace velmo::bench
