#include "platform/systemextensions/service/ProgramRecords.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/stdio.h"

namespace fs = std::filesystem;

namespace systemextensions {
namespace {

void say(const std::string& line) { os::write(os::standardError(), "velmo-sysextd: " + line + "\n"); }

// The process's state letter and start time from /proc/<pid>/stat.
std::optional<std::pair<char, std::uint64_t>> processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // pid (name) state ...: the name may hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  char state = '?';
  rest >> state;
  // Fields 4 to 21, then the start time (field 22).
  for (int i = 4; i <= 21 && rest >> field; ++i) {
  }
  std::uint64_t start = 0;
  if (!(rest >> start)) return std::nullopt;
  return std::make_pair(state, start);
}

}  // namespace

ProgramRecords::ProgramRecords(std::string folder) : folder_(std::move(folder)) {}

std::optional<std::uint64_t> ProgramRecords::startTime(pid_t pid) {
  const auto state = processState(pid);
  if (!state) return std::nullopt;
  return state->second;
}

void ProgramRecords::record(const std::string& identifier, pid_t pid) const {
  const auto start = startTime(pid);
  if (!start) return;  // it has ended already
  std::error_code ignored;
  fs::create_directories(folder_, ignored);
  const std::string path = folder_ + "/" + identifier + ".pid";
  {
    std::ofstream out(path + ".part", std::ios::trunc);
    out << pid << " " << *start << "\n";
  }
  std::error_code error;
  fs::rename(path + ".part", path, error);
  if (error) say("cannot record the program of " + identifier + " in " + path + ": " + error.message());
}

void ProgramRecords::forget(const std::string& identifier) const {
  std::error_code ignored;
  fs::remove(folder_ + "/" + identifier + ".pid", ignored);
}

unsigned ProgramRecords::endLeftovers() const {
  unsigned ended = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    std::ifstream in(it->path());
    long pid = 0;
    std::uint64_t start = 0;
    if (!(in >> pid >> start) || pid <= 1) continue;
    const auto now = processState(static_cast<pid_t>(pid));
    if (!now || now->second != start || now->first == 'Z') continue;  // gone, or another process by now
    say("ending pid " + std::to_string(pid) + " (" + it->path().stem().string() + "), left running by an earlier service");
    if (::getpgid(static_cast<pid_t>(pid)) == pid) ::kill(static_cast<pid_t>(-pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ++ended;
    // Gone, or a zombie of whoever adopted it: it serves nothing any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto state = processState(static_cast<pid_t>(pid));
      if (!state || state->second != start || state->first == 'Z') break;
      if (std::chrono::steady_clock::now() > deadline) {
        say("pid " + std::to_string(pid) + " did not end after SIGKILL");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  return ended;
}

}  // namespace systemextensions
