#include "tests/faults/TickUntil.h"

#include <vector>

namespace velmo::faults {

bool tickUntil(CameraUnderTest& camera, const std::function<bool(const Picture&)>& done, int maxTicks,
               std::string* error, std::chrono::milliseconds frameWait) {
  using Clock = std::chrono::steady_clock;
  auto quietSince = Clock::now();
  for (int tick = 0; tick < maxTicks;) {
    const std::size_t payloads = camera.payloadsReceived();
    std::vector<Picture> pictures;
    if (!camera.tick(&pictures, error)) return false;
    for (const auto& picture : pictures) {
      if (done(picture)) return true;
    }
    if (!pictures.empty()) {
      ++tick;
      quietSince = Clock::now();
    } else if (Clock::now() - quietSince > frameWait) {
      return false;
    } else {
      // Not every event of the sender is a frame (an error report is not):
      // look again after a frame or a short while.
      camera.waitForPayloads(payloads + 1, std::chrono::milliseconds(20));
    }
  }
  return false;
}

}  // namespace velmo::faults
