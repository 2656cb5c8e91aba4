#include "platform/systemextensions/service/ProgramRecords.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os/stdio.h"
#include "platform/systemextensions/service/StateFiles.h"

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
  std::string ignored;
  const auto line = state::read("/proc/" + std::to_string(pid) + "/stat", 4096, &ignored);
  if (!line) return std::nullopt;
  // pid (name) state parent group session ...: the name may hold blanks and parentheses.
  const auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line->substr(close + 1));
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

// Whether the process's environment holds `entry` ("NAME=value"). Only
// processes of this user (and not made undumpable) can be read; others are
// never the service's.
bool carries(long pid, const std::string& entry) {
  std::string ignored;
  const auto environment = state::read("/proc/" + std::to_string(pid) + "/environ", 1 << 20, &ignored);
  if (!environment) return false;
  for (std::size_t at = 0; at < environment->size();) {
    const auto end = environment->find('\0', at);
    const std::size_t length = (end == std::string::npos ? environment->size() : end) - at;
    if (environment->compare(at, length, entry) == 0) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

bool over(const std::optional<ProcessState>& now, std::uint64_t start) {
  return !now || now->start != start || now->state == 'Z';
}

struct Record {
  long pid = 0;
  std::uint64_t start = 0;
  long session = 0;
  std::string mark;
};

std::optional<Record> parse(const std::string& text) {
  std::istringstream in(text);
  Record r;
  if (!(in >> r.pid >> r.start >> r.session >> r.mark) || r.pid <= 1 || r.mark.size() != 32 ||
      r.mark.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  return r;
}

// SIGKILL to `pid` when, checked through a pidfd that keeps naming the
// process it was opened for, it is still the one found (its start time) and
// carries the mark. False when it was not signalled.
bool endVerified(long pid, std::uint64_t start, const std::string& entry) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  const auto now = processState(pid);
  // Checked after the pidfd was opened: when the process it names has ended
  // since, the signal below fails; otherwise /proc described that process.
  const bool same = now && now->start == start && now->state != 'Z' && carries(pid, entry);
  const bool signalled = same && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  ::close(fd);
  return signalled;
}

}  // namespace

ProgramRecords::ProgramRecords(std::string folder) : folder_(std::move(folder)) {}

std::optional<std::uint64_t> ProgramRecords::startTime(pid_t pid) {
  const auto state = processState(pid);
  if (!state) return std::nullopt;
  return state->start;
}

std::string ProgramRecords::newMark() {
  unsigned char bytes[16] = {};
  for (std::size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mark;
  for (const unsigned char b : bytes) {
    mark.push_back(kHex[b >> 4]);
    mark.push_back(kHex[b & 15]);
  }
  return mark;
}

void ProgramRecords::record(const std::string& identifier, pid_t pid, const std::string& mark) const {
  const auto now = processState(pid);
  if (!now) return;  // it has ended already
  std::string error;
  if (!state::makeFolder(folder_, &error) || !state::replace(folder_ + "/" + identifier + ".pid",
                                                             std::to_string(pid) + " " + std::to_string(now->start) +
                                                                 " " + std::to_string(now->session) + " " + mark + "\n",
                                                             &error)) {
    say("cannot record the program of " + identifier + ": " + error);
  }
}

void ProgramRecords::forget(const std::string& identifier) const {
  std::error_code ignored;
  fs::remove(folder_ + "/" + identifier + ".pid", ignored);
}

unsigned ProgramRecords::endLeftovers() const {
  unsigned ended = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    std::string why;
    const auto text = state::read(it->path().string(), 4096, &why);
    const auto record = text ? parse(*text) : std::nullopt;
    if (!record) {
      say("ignored the program record " + it->path().string() +
          (text ? ", which is no record of this service" : ": " + why));
      continue;
    }
    const std::string entry = std::string(kMarkName) + "=" + record->mark;
    // The program itself, when it is still the process recorded, and what
    // it started in its own group: those of its group in its session that
    // began after it. Each must carry the program's mark.
    std::vector<std::pair<long, std::uint64_t>> leftovers;
    for (fs::directory_iterator p("/proc", error), pend; !error && p != pend; p.increment(error)) {
      const std::string name = p->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const long other = std::stol(name);
      const auto state = processState(other);
      if (!state || state->state == 'Z') continue;
      const bool program = other == record->pid && state->start == record->start;
      const bool itsOwn = other != record->pid && state->group == record->pid && state->session == record->session &&
                          state->start >= record->start;
      if ((program || itsOwn) && carries(other, entry)) leftovers.emplace_back(other, state->start);
    }
    error.clear();
    std::vector<std::pair<long, std::uint64_t>> signalled;
    for (const auto& [leftover, began] : leftovers) {
      if (!endVerified(leftover, began, entry)) continue;
      say("ended pid " + std::to_string(leftover) + " (" + it->path().stem().string() +
          "), left running by an earlier service");
      signalled.emplace_back(leftover, began);
      ++ended;
    }
    // Gone, or a zombie of whoever adopted it: it serves nothing any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (const auto& [leftover, began] : signalled) {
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
