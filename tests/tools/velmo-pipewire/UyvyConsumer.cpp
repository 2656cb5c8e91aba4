/*
 * Runs gst-launch-1.0 as a child process that writes raw video to its standard output, and reads
 * that stream back one whole frame at a time until the caller's predicate accepts one.
 */
#include "tests/tools/velmo-pipewire/UyvyConsumer.h"

namespace velmo::test {
namespace {
// UYVY takes two bytes a pixel. The caps below must ask for this same size, or reads would
// straddle frames.
constexpr std::size_t kFrameBytes = 2 * 1280 * 720;
}  // namespace

std::unique_ptr<ChildProcess> startUyvyConsumer(const std::string& node, const std::string& logPath) {
  return std::make_unique<ChildProcess>(std::vector<std::string>{"gst-launch-1.0", "-q", "pipewiresrc",
                                                                 "target-object=" + node, "!",
                                                                 "video/x-raw,format=UYVY,width=1280,height=720", "!",
                                                                 "fdsink", "fd=1"},
                                        true, logPath);
}

bool consumeUyvyUntil(ChildProcess& consumer, const std::function<bool(const std::vector<std::uint8_t>&)>& wanted,
                      std::chrono::seconds timeout, int* framesRead) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> frame(kFrameBytes);
  *framesRead = 0;
  while (std::chrono::steady_clock::now() < end) {
    // A failed read only goes round again, so the deadline is checked between reads and can be
    // overrun by one.
    if (!consumer.readExactly(frame.data(), frame.size(), std::chrono::seconds(2))) continue;
    ++*framesRead;
    if (wanted(frame)) return true;
  }
  return false;
}

}  // namespace velmo::test
