#pragma once
// The loaded plug-ins log through NSLog, some lines on every call and every
// frame (a camera plug-in's own debugging), to standard error: in this
// long-running process that is tens of megabytes an hour of the same few
// lines. The filter keeps them readable: each kind of NSLog line (its text
// up to the second word, "DrexVideoData: didReadData") gets through a few
// times a minute, with a count of those held back; lines that are not
// NSLog's pass as they are. The plug-ins' own logging (the system log, their
// debug files) is not touched.
//
// LogLineFilter decides per line; StandardErrorFilter moves the process's
// stderr stream (what NSLog writes to) onto a pipe whose lines a thread of
// its own passes through the filter to the real standard error. Descriptor
// 2 itself stays the real one, so the sanitizers' reports and a crash's
// last words never wait in the pipe.
//
// Threads: LogLineFilter is used by one thread at a time (the filter's);
// StandardErrorFilter is made and destroyed by main's thread, its reader
// owns the pipe's read end and the filter.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/LogRepeatLimiter.h"

namespace velmo::pipewire {

class LogLineFilter {
 public:
  static constexpr std::uint64_t kWindowNanos = 60'000'000'000;  // a minute
  static constexpr std::uint32_t kBurst = 5;
  static constexpr std::size_t kMaxKinds = 64;

  // The lines to write for `line` (without its newline), received at
  // `nowNanos` of a monotonic clock: none, the line, or a count of held-back
  // lines of its kind and then the line.
  std::vector<std::string> pass(const std::string& line, std::uint64_t nowNanos);
  // The counts still held back, one line per kind (at the end).
  std::vector<std::string> drain();

 private:
  std::map<std::string, std::unique_ptr<LogRepeatLimiter>> kinds_;
};

class StandardErrorFilter {
 public:
  // Starts filtering; on failure (no pipe) standard error is left as it is.
  StandardErrorFilter();
  // Puts the stderr stream back, passes on what is left in the pipe and the
  // held-back counts, and ends the thread.
  ~StandardErrorFilter();
  StandardErrorFilter(const StandardErrorFilter&) = delete;
  StandardErrorFilter& operator=(const StandardErrorFilter&) = delete;

 private:
  void run();

  FILE* original_ = nullptr;    // the stderr stream before, written to descriptor 2
  FILE* pipeStream_ = nullptr;  // what stderr is meanwhile: the pipe's write end
  int readEnd_ = -1;
  std::thread reader_;
};

}  // namespace velmo::pipewire
