/*
 * Runs the client as a child process and turns its growing log into windows while it runs. The
 * follower thread polls the log every 20 ms, skips the plug-in's messages, and adds the other
 * lines to lines_ and the parsed windows to windows_, both under lock_. Callers get copies through
 * windows() and lines(), and waitForLive() polls such copies. finish() takes the summary from the
 * child's standard output, apart from the log.
 */
#include "tests/clients/StatsClient.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace velmo::test {

namespace {

// "… fps | interval … | 58 live, 2 cards | …"
const std::regex& windowLine() {
  static const std::regex pattern(R"(fps \| interval .* \| (\d+) live, (\d+) cards)");
  return pattern;
}

// "2027-01-04 14:41:08.509 velmo-camera[20210:20227] …", a loaded plug-in's.
bool isPlugInMessage(const std::string& line) {
  // The date, time and one space fill 24 characters, so the name must start at index 24; the size
  // test comes first to keep the indexing in range.
  return line.size() > 24 && line[4] == '-' && line[10] == ' ' && line[19] == '.' &&
         line.find("velmo-camera[", 24) == 24;
}

}  // namespace

// follower_ is declared last, so the thread starts only once the members it uses exist.
StatsClient::StatsClient(std::vector<std::string> argv, std::string logPath)
    : logPath_(std::move(logPath)),
      process_(std::make_unique<ChildProcess>(argv, true, logPath_)),
      follower_([this] { follow(); }) {}

StatsClient::~StatsClient() {
  // Stopping the child before the follower lets the last read pick up its closing lines; the join
  // must come before the close, as the thread reads from logFd_.
  process_->stop();
  following_.store(false);
  if (follower_.joinable()) follower_.join();
  if (logFd_ >= 0) ::close(logFd_);
}

void StatsClient::follow() {
  std::string pending;
  while (following_.load()) {
    readLog(&pending);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  readLog(&pending);
}

void StatsClient::readLog(std::string* pending) {
  // A log that can't be opened yet is tried again next round; once open, the descriptor keeps its
  // offset, so each round reads only what was added.
  if (logFd_ < 0) logFd_ = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (logFd_ < 0) return;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(logFd_, chunk, sizeof chunk);
    if (n <= 0) break;
    pending->append(chunk, static_cast<std::size_t>(n));
  }
  // Lines read in one round share this time, which can trail their writing by about the 20 ms
  // poll.
  const auto now = Clock::now();
  std::size_t start = 0;
  for (std::size_t end; (end = pending->find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = pending->substr(start, end - start);
    if (isPlugInMessage(line)) continue;
    std::lock_guard guard(lock_);
    lines_.append(line).append("\n");
    std::smatch match;
    if (std::regex_search(line, match, windowLine())) {
      windows_.push_back({now, std::stoull(match[1].str()), std::stoull(match[2].str())});
    }
  }
  // An unfinished last line stays for the next round: of "a\nbc", "bc" is kept.
  pending->erase(0, start);
}

std::vector<StatsClient::Window> StatsClient::windows() const {
  std::lock_guard guard(lock_);
  return windows_;
}

std::string StatsClient::lines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

std::optional<StatsClient::Window> StatsClient::waitForLive(std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  for (;;) {
    for (const auto& window : windows()) {
      if (window.live > 0) return window;
    }
    if (Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void StatsClient::kill() { process_->kill(); }

nlohmann::json StatsClient::finish(std::chrono::milliseconds timeout, std::string* why) {
  const auto end = Clock::now() + timeout;
  while (process_->running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // SIGTERM ends the measurement as Ctrl-C does, with its summary.
  process_->stop(std::chrono::seconds(10));
  const std::string summary = process_->readAll(std::chrono::seconds(2));
  const int status = process_->exitStatus();
  // A child ended by a signal, as after kill(), fails here whatever it printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "velmo-camera stats ended with status " + std::to_string(status) + "; it printed: " + summary;
    return nlohmann::json::value_t::discarded;
  }
  // With exceptions off, bad JSON comes back as a discarded value, which is no object.
  auto parsed = nlohmann::json::parse(summary, nullptr, false);
  if (!parsed.is_object()) *why = "velmo-camera stats printed no summary: \"" + summary + "\"";
  return parsed.is_object() ? parsed : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace velmo::test
