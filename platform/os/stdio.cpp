#include "platform/os/stdio.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/os/Capture.h"

namespace os {

struct OutputCapture::State {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::string text;  // guarded by lock
};

class OutputSink {
 public:
  explicit OutputSink(int fd) : fd_(fd) {}
  void write(std::string_view text) {
    {
      // Whole writes, so lines from several threads never interleave.
      std::lock_guard guard(lock_);
      std::size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    captures.forEach([&](OutputCapture::State& state) {
      std::lock_guard guard(state.lock);
      state.text.append(text);
      state.changed.notify_all();
    });
  }
  detail::CaptureList<OutputCapture::State> captures;

 private:
  const int fd_;
  std::mutex lock_;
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
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  standardOutput().write(line);
}

OutputCapture::OutputCapture(OutputSink& sink) : sink_(sink), state_(new State()) { sink_.captures.add(state_); }

OutputCapture::~OutputCapture() {
  sink_.captures.remove(state_);
  delete state_;
}

std::string OutputCapture::text() const {
  std::lock_guard guard(state_->lock);
  return state_->text;
}

std::size_t OutputCapture::count(std::string_view text) const {
  std::lock_guard guard(state_->lock);
  return detail::occurrences(state_->text, text);
}

bool OutputCapture::waitFor(std::string_view text, std::size_t times, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(state_->lock);
  return state_->changed.wait_for(guard, timeout, [&] { return detail::occurrences(state_->text, text) >= times; });
}

void OutputCapture::clear() {
  std::lock_guard guard(state_->lock);
  state_->text.clear();
}

}  // namespace os
