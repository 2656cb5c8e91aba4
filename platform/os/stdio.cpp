/*
 * Writes text to a file descriptor and copies it to the captures registered on that sink. The
 * descriptor comes first under the sink's own lock, then each capture appends the text under its
 * state's lock and wakes its waiters. A capture holds one running string, so a search can match
 * across separate writes.
 */
#include "platform/os/stdio.h"

#include <unistd.h>

#include "common/Mutex.h"
#include "platform/os/Capture.h"

namespace os {

struct OutputCapture::State {
  mutable velmo::Mutex lock;
  mutable velmo::ConditionVariable changed;
  std::string text GUARDED_BY(lock);
};

class OutputSink {
 public:
  explicit OutputSink(int fd) : fd_(fd) {}
  void write(std::string_view text) {
    {
      // Whole writes, so lines from several threads never interleave.
      velmo::MutexLock guard(lock_);
      std::size_t done = 0;
      while (done < text.size()) {
        // write(2) may take only part: if 4 of 10 bytes go out, the next round starts at offset 4
        // with 6 left. A failure ends the loop, and the captures still get the whole text.
        ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    captures.forEach([&](OutputCapture::State& state) {
      velmo::MutexLock guard(state.lock);
      state.text.append(text);
      state.changed.notifyAll();
    });
  }
  detail::CaptureList<OutputCapture::State> captures;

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

// Joins text and line end in one buffer so that both go out in a single sink write, with no other
// thread's output between them.
void print(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  standardOutput().write(line);
}

OutputCapture::OutputCapture(OutputSink& sink) : sink_(sink), state_(new State()) { sink_.captures.add(state_); }

OutputCapture::~OutputCapture() {
  // Leaves the list before the delete, so no write can still be appending to the state.
  sink_.captures.remove(state_);
  delete state_;
}

std::string OutputCapture::text() const {
  velmo::MutexLock guard(state_->lock);
  return state_->text;
}

std::size_t OutputCapture::count(std::string_view text) const {
  velmo::MutexLock guard(state_->lock);
  // Matches do not overlap: "aa" occurs once in "aaa". An empty text counts as zero.
  return detail::occurrences(state_->text, text);
}

bool OutputCapture::waitFor(std::string_view text, std::size_t times, std::chrono::milliseconds timeout) const {
  velmo::MutexLock guard(state_->lock);
  return state_->changed.waitFor(state_->lock, timeout, [&]() REQUIRES(state_->lock) {
    return detail::occurrences(state_->text, text) >= times;
  });
}

void OutputCapture::clear() {
  velmo::MutexLock guard(state_->lock);
  state_->text.clear();
}

}  // namespace os
