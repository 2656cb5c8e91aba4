#include "platform/systemextensions/service/ProgramRecords.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os/stdio.h"

namespace fs = std::filesystem;

namespace systemextensions {
namespace {

void say(const std::string& line) { os::write(os::standardError(), "velmo-sysextd: " + line + "\n"); }

struct ProcessState {
  char state = '?';
  long group = 0;
  long session = 0;
  std::uint64_t start = 0;
};

// What /proc/<pid>/stat says of the process.
std::optional<ProcessState> processState(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // pid (name) state parent group session ...: the name may hold blanks and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcessState p;
  long parent = 0;
  rest >> p.state >> parent >> p.group >> p.session;
  // Fields 7 to 21, then the start time (field 22).
  std::string field;
  for (int i = 7; i <= 21 && rest >> field; ++i) {
  }
  if (!(rest >> p.start)) return std::nullopt;
  return p;
}

bool over(const std::optional<ProcessState>& now, std::uint64_t start) {
  return !now || now->start != start || now->state == 'Z';
}

}  // namespace

ProgramRecords::ProgramRecords(std::string folder) : folder_(std::move(folder)) {}

std::optional<std::uint64_t> ProgramRecords::startTime(pid_t pid) {
  const auto state = processState(pid);
  if (!state) return std::nullopt;
  return state->start;
}

void ProgramRecords::record(const std::string& identifier, pid_t pid) const {
  const auto now = processState(pid);
  if (!now) return;  // it has ended already
  std::error_code ignored;
  fs::create_directories(folder_, ignored);
  const std::string path = folder_ + "/" + identifier + ".pid";
  {
    std::ofstream out(path + ".part", std::ios::trunc);
    out << pid << " " << now->start << " " << now->session << "\n";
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
    long session = 0;
    if (!(in >> pid >> start >> session) || pid <= 1) continue;
    // The program itself, when it is still the process recorded, and what
    // it started in its own group: those of its group in the service's
    // session that began after it. A pid given to another process since
    // matches neither.
    std::vector<std::pair<long, std::uint64_t>> leftovers;
    for (fs::directory_iterator p("/proc", error), pend; !error && p != pend; p.increment(error)) {
      const std::string name = p->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const long other = std::stol(name);
      const auto state = processState(other);
      if (!state || state->state == 'Z') continue;
      const bool program = other == pid && state->start == start;
      const bool itsOwn = other != pid && state->group == pid && state->session == session && state->start >= start;
      if (program || itsOwn) leftovers.emplace_back(other, state->start);
    }
    error.clear();
    for (const auto& [leftover, began] : leftovers) {
      say("ending pid " + std::to_string(leftover) + " (" + it->path().stem().string() +
          "), left running by an earlier service");
      ::kill(static_cast<pid_t>(leftover), SIGKILL);
      ++ended;
    }
    // Gone, or a zombie of whoever adopted it: it serves nothing any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const auto& [leftover, began] : leftovers) {
      while (!over(processState(leftover), began)) {
        if (std::chrono::steady_clock::now() > deadline) {
          say("pid " + std::to_string(leftover) + " did not end after SIGKILL");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  return ended;
}

}  // namespace systemextensions
