#include "common/Mutex.h"
#include "platform/os/test/Capture.h"
#include "platform/os/test/CaptureList.h"

namespace os {

struct OutputCapture::State {
  explicit State(OutputSink& sink) : sink(sink) {}
  OutputSink& sink;
  mutable velmo::Mutex lock;
  mutable velmo::ConditionVariable changed;
  std::string text GUARDED_BY(lock);
};

namespace {

detail::CaptureList<OutputCapture::State>& captures() {
  static auto* list = new detail::CaptureList<OutputCapture::State>();
  return *list;
}

// Runs on the writing thread; the list's lock keeps a capture alive while
// the text is added to it.
void observe(OutputSink& sink, std::string_view text) {
  captures().forEach([&](OutputCapture::State& state) {
    if (&state.sink != &sink) return;
    velmo::MutexLock guard(state.lock);
    state.text.append(text);
    state.changed.notifyAll();
  });
}

}  // namespace

OutputCapture::OutputCapture(OutputSink& sink) : state_(new State(sink)) {
  captures().add(state_);
  // Stays set once set: with no capture alive the observer finds an empty list.
  setOutputObserverForTesting(&observe);
}

OutputCapture::~OutputCapture() {
  captures().remove(state_);
  delete state_;
}

std::string OutputCapture::text() const {
  velmo::MutexLock guard(state_->lock);
  return state_->text;
}

std::size_t OutputCapture::count(std::string_view text) const {
  velmo::MutexLock guard(state_->lock);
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
