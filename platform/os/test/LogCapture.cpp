/*
 * Collects logged lines into one State per live capture. A line reaches observe on the logging
 * thread, which copies it into each State on the shared list and wakes the waiters; the readers
 * then copy or count under their own State's lock. Locks are taken list first, then State, and the
 * readers do not touch the list's lock, so the two cannot deadlock.
 */
#include <algorithm>

#include "common/Mutex.h"
#include "platform/os/test/Capture.h"
#include "platform/os/test/CaptureList.h"

namespace os {

struct LogCapture::State {
  mutable velmo::Mutex lock;
  mutable velmo::ConditionVariable changed;
  std::vector<LogLine> lines GUARDED_BY(lock);
};

namespace {

detail::CaptureList<LogCapture::State>& captures() {
  // Not deleted at exit, so a thread that logs while the program ends still finds the list.
  static auto* list = new detail::CaptureList<LogCapture::State>();
  return *list;
}

// Runs on the thread that logs; the list's lock keeps a capture alive while
// a line is added to it.
void observe(os_log_type_t type, std::string_view text) {
  captures().forEach([&](LogCapture::State& state) {
    velmo::MutexLock guard(state.lock);
    state.lines.push_back(LogLine{type, std::string(text)});
    state.changed.notifyAll();
  });
}

}  // namespace

LogCapture::LogCapture() : state_(new State()) {
  captures().add(state_);
  // Stays set once set: with no capture alive the observer finds an empty list.
  setLogObserverForTesting(&observe);
}

LogCapture::~LogCapture() {
  // Must come before the delete: remove waits for the list's lock, so no observe call is still
  // using the State afterwards.
  captures().remove(state_);
  delete state_;
}

std::vector<LogLine> LogCapture::lines() const {
  velmo::MutexLock guard(state_->lock);
  return state_->lines;
}

std::vector<std::string> LogCapture::texts() const {
  velmo::MutexLock guard(state_->lock);
  std::vector<std::string> texts;
  for (const auto& line : state_->lines) texts.push_back(line.text);
  return texts;
}

std::size_t LogCapture::count(std::string_view text) const {
  velmo::MutexLock guard(state_->lock);
  return static_cast<std::size_t>(
      std::count_if(state_->lines.begin(), state_->lines.end(), [&](const LogLine& l) { return l.text == text; }));
}

bool LogCapture::waitFor(std::string_view text, std::size_t times, std::chrono::milliseconds timeout) const {
  velmo::MutexLock guard(state_->lock);
  // The test covers the lines already collected: with two matches stored, times = 3 waits for one
  // more. Only a whole line equal to the text matches.
  return state_->changed.waitFor(state_->lock, timeout, [&]() REQUIRES(state_->lock) {
    return static_cast<std::size_t>(std::count_if(state_->lines.begin(), state_->lines.end(),
                                                  [&](const LogLine& l) { return l.text == text; })) >= times;
  });
}

void LogCapture::clear() {
  velmo::MutexLock guard(state_->lock);
  state_->lines.clear();
}

}  // namespace os
