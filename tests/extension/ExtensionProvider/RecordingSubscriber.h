#pragma once
// Stands in for the camera service's clients of a stream: keeps every sample
// sent with a copy of its pixels, read through the shared memory it came in.

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/coremediaio/SampleSubscriber.h"

namespace velmo::test {

struct RecordedSample {
  cmio::protocol::Sample sample;
  std::vector<std::uint8_t> pixels;
  ino_t surface = 0;  // the shared memory it came in
};

class RecordingSubscriber final : public cmio::SampleSubscriber {
 public:
  void deliverSample(const std::shared_ptr<const cmio::OutgoingSample>& outgoing) override {
    RecordedSample recorded{outgoing->sample, {}, 0};
    struct stat status {};
    if (::fstat(outgoing->surface.get(), &status) == 0) recorded.surface = status.st_ino;
    const std::size_t size = outgoing->sample.dataSize;
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, outgoing->surface.get(), 0);
    if (mapped != MAP_FAILED) {
      recorded.pixels.assign(static_cast<const std::uint8_t*>(mapped), static_cast<const std::uint8_t*>(mapped) + size);
      ::munmap(mapped, size);
    }
    std::lock_guard guard(lock_);
    samples_.push_back(std::move(recorded));
  }
  std::vector<RecordedSample> samples() const {
    std::lock_guard guard(lock_);
    return samples_;
  }
  std::size_t count() const {
    std::lock_guard guard(lock_);
    return samples_.size();
  }
  void clear() {
    std::lock_guard guard(lock_);
    samples_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<RecordedSample> samples_;
};

}  // namespace velmo::test
