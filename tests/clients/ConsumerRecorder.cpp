/*
 * A reader thread, started by the constructor, turns the consumer's byte stream into a growing
 * list of pictures until stop() clears reading_ and joins it. Callers get copies of that list or
 * poll it for the first stamped picture, under the same lock as the thread's appends.
 */
#include "tests/clients/ConsumerRecorder.h"

#include <algorithm>

namespace velmo::test {

namespace {
constexpr std::size_t kFrameBytes = 2 * 1280 * 720;
}  // namespace

// The thread runs read() at once, so reader_ must stay the last member declared: the lock, list
// and flag it uses are built before it.
ConsumerRecorder::ConsumerRecorder(ChildProcess& consumer) : consumer_(consumer), reader_([this] { read(); }) {}

ConsumerRecorder::~ConsumerRecorder() { stop(); }

void ConsumerRecorder::stop() {
  reading_.store(false);
  if (reader_.joinable()) reader_.join();
}

void ConsumerRecorder::read() {
  std::vector<std::uint8_t> frame(kFrameBytes);
  while (reading_.load()) {
    // The 200 ms limit brings the loop back to reading_, so stop() does not wait on a silent
    // consumer.
    if (!consumer_.readExactly(frame.data(), frame.size(), std::chrono::milliseconds(200))) continue;
    ShownPicture picture;
    picture.arrived = std::chrono::steady_clock::now();
    picture.arrivedNanos = velmo::camera::FrameStamp::monotonicNanos();
    picture.stamp = velmo::camera::FrameStamp::decode2vuy(frame);
    std::lock_guard guard(lock_);
    pictures_.push_back(picture);
  }
}

std::vector<ShownPicture> ConsumerRecorder::pictures() const {
  std::lock_guard guard(lock_);
  return pictures_;
}

bool ConsumerRecorder::waitForLive(std::chrono::milliseconds timeout,
                                   std::chrono::steady_clock::time_point* when) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard guard(lock_);
      const auto live =
          std::find_if(pictures_.begin(), pictures_.end(), [](const auto& p) { return p.stamp.has_value(); });
      if (live != pictures_.end()) {
        if (when) *when = live->arrived;
        return true;
      }
    }
    // Checked after the search, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmo::test
