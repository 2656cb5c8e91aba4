/*
 * Queues samples oldest first: push appends at the back, evicting the front when full.
 */
#include "platform/coremediaio/service/SampleOutbox.h"

namespace cmio {

bool SampleOutbox::push(std::shared_ptr<const OutgoingSample> sample) {
  bool dropped = false;
  if (samples_.size() >= capacity_) {
    samples_.pop_front();
    ++dropped_;
    dropped = true;
  }
  samples_.push_back(std::move(sample));
  return dropped;
}

std::shared_ptr<const OutgoingSample> SampleOutbox::front() const {
  return samples_.empty() ? nullptr : samples_.front();
}

// Compares pointers: if a push has evicted the sample since front() returned it, the new front
// stays queued.
void SampleOutbox::popIf(const std::shared_ptr<const OutgoingSample>& sample) {
  if (!samples_.empty() && samples_.front() == sample) samples_.pop_front();
}

// Samples removed here do not count in dropped_.
void SampleOutbox::removeStream(const protocol::Uuid& streamID) {
  std::erase_if(samples_, [&](const auto& sample) { return sample->sample.streamID == streamID; });
}

}  // namespace cmio
