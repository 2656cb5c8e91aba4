/*
 * Writes text to a file descriptor in full, one writer at a time per sink, then hands the same
 * text to the observer if one is set.
 */
#include "platform/os/stdio.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "common/Mutex.h"

namespace os {

namespace {

std::atomic<OutputObserver> observer{nullptr};

}  // namespace

class OutputSink {
 public:
  explicit OutputSink(int fd) : fd_(fd) {}
  void write(std::string_view text) {
    {
      // Whole writes, so lines from several threads never interleave.
      velmo::MutexLock guard(lock_);
      // One write(2) may take only part of the text: after 4 of 10 bytes, the next turn sends the
      // other 6.
      std::size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    // Runs outside the lock, so a slow observer does not hold up other writers.
    if (auto* observe = observer.load(std::memory_order_acquire)) observe(*this, text);
  }

 private:
  const int fd_;
  velmo::Mutex lock_;
};

OutputSink& standardOutput() {
  static auto* sink = new OutputSink(STDOUT_FILENO);
  return *sink;
}

OutputSink& standardError() {
  static auto* sink = new OutputSink(STDERR_FILENO);
  return *sink;
}

void write(OutputSink& sink, std::string_view text) { sink.write(text); }

void print(std::string_view text) {
  // The line end joins the text first, so both go out under one hold of the lock.
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  standardOutput().write(line);
}

void setOutputObserverForTesting(OutputObserver o) { observer.store(o, std::memory_order_release); }

}  // namespace os
