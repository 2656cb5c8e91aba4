#pragma once
// One `velmo-camera stats --json` run, as a user starts it: the once-a-second
// lines it writes to standard error are read as they come (a thread follows
// its log, which the plug-in's messages share) and kept with the time each
// was read; the summary it prints on standard output at the end is parsed.
// windows_ is guarded by lock_; the log is read only by the thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/velmo-pipewire/ChildProcess.h"

namespace velmo::test {

class StatsClient {
 public:
  using Clock = std::chrono::steady_clock;
  // One once-a-second line: what the client was shown in the second before `read`.
  struct Window {
    Clock::time_point read;
    std::uint64_t live = 0, cards = 0;
  };

  // `argv`: the whole command (the program, "stats", "--json" and the rest).
  StatsClient(std::vector<std::string> argv, std::string logPath);
  ~StatsClient();
  StatsClient(const StatsClient&) = delete;
  StatsClient& operator=(const StatsClient&) = delete;

  std::vector<Window> windows() const;
  // The first window with a live frame in it, once one was read.
  std::optional<Window> waitForLive(std::chrono::milliseconds timeout) const;
  bool running() { return process_->running(); }
  // SIGKILL, as a crash would.
  void kill();
  // Waits for the run to end by itself (at most `timeout`), else ends it as
  // Ctrl-C does; then the summary it printed, or a discarded value with
  // *why saying what went wrong.
  nlohmann::json finish(std::chrono::milliseconds timeout, std::string* why);
  // Its standard error but for the plug-in's messages (for failure messages).
  std::string lines() const;

 private:
  void follow();
  void readLog(std::string* pending);

  const std::string logPath_;
  std::unique_ptr<ChildProcess> process_;
  mutable std::mutex lock_;
  std::vector<Window> windows_;
  std::string lines_;  // the log's lines that are not the plug-in's messages
  std::atomic<bool> following_{true};
  int logFd_ = -1;  // the follower's
  std::thread follower_;
};

}  // namespace velmo::test
