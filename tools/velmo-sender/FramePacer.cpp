#include "tools/velmo-sender/FramePacer.h"

#include <algorithm>
#include <cmath>

namespace velmo::sender {

FramePacer::Pace FramePacer::paceFor(const SenderOptions& options) {
  Pace pace;
  if (options.framesPerSecond > 0.0) {
    pace.period = std::chrono::nanoseconds(std::llround(1e9 / options.framesPerSecond));
    pace.jitter = std::chrono::nanoseconds(std::llround(1e6 * std::max(0.0, options.jitterMilliseconds)));
    pace.burst = std::max<std::uint32_t>(1, options.burstFrames);
  }
  return pace;
}

FramePacer::FramePacer(Pace pace, std::uint64_t seed)
    : pace_(pace), random_(seed), offset_(-pace.jitter.count(), pace.jitter.count()) {}

FramePacer::FramePacer(const SenderOptions& options) : FramePacer(paceFor(options), std::random_device{}()) {}

void FramePacer::start(Clock::time_point now) {
  origin_ = now;
  index_ = 0;
  due_ = now;
  schedule();
}

void FramePacer::sent(Clock::time_point now) {
  if (!paced()) {
    due_ = now;
    return;
  }
  ++index_;
  // Late against the steady schedule, not against the group's departure:
  // the frames of a group leave before their steady time by design.
  const auto steady = origin_ + static_cast<Clock::rep>(index_) * pace_.period;
  if (steady + pace_.jitter + 2 * pace_.period < now) {
    // The frame just sent becomes the first of a fresh schedule.
    origin_ = now;
    index_ = 1;
    due_ = now;
  }
  schedule();
}

void FramePacer::schedule() {
  if (!paced()) return;
  // Inside a group the frame goes right after the one before it.
  if (index_ % pace_.burst != 0) return;
  const auto group = static_cast<Clock::rep>(index_ / pace_.burst * pace_.burst);
  auto departure = origin_ + group * pace_.period;
  if (pace_.jitter != Clock::duration::zero()) departure += Clock::duration(offset_(random_));
  // Never before the frame ahead of it.
  due_ = index_ == 0 ? departure : std::max(departure, due_);
}

}  // namespace velmo::sender
