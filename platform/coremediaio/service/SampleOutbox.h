#pragma once
// Samples waiting to be sent to one client. Holds a few; when full, a new
// sample pushes out the oldest and the drop is counted, so a client that
// reads slowly sees fresh pictures and the sender never waits. Not
// thread-safe: its owner guards it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/coremediaio/SampleSubscriber.h"

namespace cmio {

class SampleOutbox {
 public:
  explicit SampleOutbox(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // True when the oldest sample was dropped to make room.
  bool push(std::shared_ptr<const OutgoingSample> sample);
  // The oldest waiting sample, or nullptr.
  std::shared_ptr<const OutgoingSample> front() const;
  // Removes `sample` if it is still the oldest (it may have been dropped
  // meanwhile).
  void popIf(const std::shared_ptr<const OutgoingSample>& sample);
  void clear() { samples_.clear(); }
  // Forgets the waiting samples of a stream the client stopped, which would
  // otherwise keep their pictures for as long as the client stays.
  void removeStream(const protocol::Uuid& streamID);

  std::size_t size() const { return samples_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  const std::size_t capacity_;
  std::deque<std::shared_ptr<const OutgoingSample>> samples_;
  std::uint64_t dropped_ = 0;
};

}  // namespace cmio
