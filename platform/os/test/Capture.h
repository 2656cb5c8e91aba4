#pragma once
// Captures of the system log and of standard output and error, for tests:
// each collects what is written while it is alive, from any thread. Linked
// into test programs only (velmo_os_capture).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/log.h"
#include "platform/os/stdio.h"

namespace os {

struct LogLine {
  os_log_type_t type;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// Collects every system-log line written while it is alive, from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;
  std::size_t count(std::string_view text) const;
  // Waits (real time) until `text` has been logged `times` times.
  bool waitFor(std::string_view text, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

  struct State;

 private:
  State* state_;
};

// Collects everything written to one sink while alive.
class OutputCapture {
 public:
  explicit OutputCapture(OutputSink& sink);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string text() const;
  // Waits (real time) until `text` occurs `times` times in the output.
  bool waitFor(std::string_view text, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t count(std::string_view text) const;
  void clear();

  struct State;

 private:
  State* state_;
};

}  // namespace os
