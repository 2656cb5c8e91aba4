#include "common/TickPhase.h"

#include <algorithm>

namespace {

// `value` moved by whole intervals into (-interval / 2, interval / 2].
std::int64_t wrapHalf(std::int64_t value, std::int64_t interval) {
  value %= interval;
  if (value > interval / 2) value -= interval;
  if (value <= -interval / 2) value += interval;
  return value;
}

}  // namespace

TickPhase::TickPhase(std::uint64_t start, std::uint64_t interval)
    : start_(start), interval_(static_cast<std::int64_t>(interval)) {}

void TickPhase::frameArrived(std::uint64_t time) {
  // The same payload seen by a later tick, or one older than the newest.
  if (count_ > 0 && time <= arrivals_[(next_ + kWindow - 1) % kWindow]) return;
  arrivals_[next_] = time;
  next_ = (next_ + 1) % kWindow;
  count_ = std::min(count_ + 1, kWindow);
}

std::optional<std::uint64_t> TickPhase::postpone(std::uint64_t now) {
  if (postpones_ >= kMaxPostpones || count_ < 2 || now < start_ || interval_ <= 0) return std::nullopt;
  const std::uint64_t newest = arrivals_[(next_ + kWindow - 1) % kWindow];
  const std::uint64_t previous = arrivals_[(next_ + kWindow - 2) % kWindow];
  // A frame came since the last tick ran: nothing to wait for.
  if (newest > lastTick_) return std::nullopt;
  // Frames one an interval, the last no more than one and a half ago: this
  // tick's frame is due. Otherwise the sender runs at another rate or stopped.
  const auto spacing = static_cast<std::int64_t>(newest - previous);
  if (spacing < interval_ - kMaxSpread || spacing > interval_ + kMaxSpread) return std::nullopt;
  if (now < newest || static_cast<std::int64_t>(now - newest) > interval_ + interval_ / 2) return std::nullopt;
  const std::uint64_t interval = static_cast<std::uint64_t>(interval_);
  const std::uint64_t nextTick = start_ + (now - start_) / interval * interval + interval;
  const std::uint64_t later = now + static_cast<std::uint64_t>(kPostponeBy);
  if (later + interval / 2 > nextTick) return std::nullopt;
  ++postpones_;
  return later;
}

std::optional<std::uint64_t> TickPhase::nextDeadline(std::uint64_t now) {
  if (now < start_ || interval_ <= 0) return std::nullopt;
  const std::uint64_t interval = static_cast<std::uint64_t>(interval_);
  const std::uint64_t current = start_ + (now - start_) / interval * interval;
  const std::uint64_t next = current + interval;
  lastTick_ = now;
  if (postpones_ > 0) {
    // The timer was moved off the grid to put this tick off: back onto it.
    postpones_ = 0;
    start_ = next;
    return next;
  }

  // The newest arrivals of the last kWindow intervals that share one phase:
  // after a jump of the sender's phase, the frames since the jump.
  const std::uint64_t horizon = now > kWindow * interval ? now - kWindow * interval : 0;
  std::array<std::int64_t, kWindow> waits{};
  std::size_t n = 0;
  std::int64_t lowest = 0, highest = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint64_t arrival = arrivals_[(next_ + kWindow - 1 - i) % kWindow];  // newest first
    if (arrival < horizon || arrival > now) break;
    // How long a frame of this phase waits for the next tick.
    std::int64_t wait = static_cast<std::int64_t>((next - arrival) % interval);
    // On the circle of the grid, the side nearer the newest arrival.
    if (n > 0) wait = waits[0] + wrapHalf(wait - waits[0], interval_);
    const std::int64_t low = n ? std::min(lowest, wait) : wait, high = n ? std::max(highest, wait) : wait;
    if (high - low > kMaxSpread) break;
    lowest = low;
    highest = high;
    waits[n++] = wait;
  }
  if (n < kMinArrivals) return std::nullopt;
  std::sort(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(n));

  // The second shortest wait: the tick follows the late frames, but one
  // frame late by accident does not move it.
  const std::int64_t shortest = waits[1];
  // The tick moves earlier onto the frames' phase, so that no interval holds
  // two frames of a steady sender (the older one would be shown after the
  // newer), except where a short move later does: frames that come too close
  // before the tick, or just after it, already missed it.
  const std::int64_t wait = ((shortest % interval_) + interval_) % interval_;
  std::int64_t error = wait - kMargin;
  if (wait > interval_ - kMaxStep) error -= interval_;
  if (error > -kDeadBand && error < kDeadBand) return std::nullopt;
  const std::int64_t step = std::clamp(error, -kMaxStep, kMaxStep);
  const std::uint64_t moved = next - static_cast<std::uint64_t>(step);
  // A tick that ran very late must not be followed by another at once.
  if (moved <= now + interval / 2) return std::nullopt;
  start_ = moved;
  return moved;
}
