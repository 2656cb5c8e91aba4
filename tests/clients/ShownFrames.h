#pragma once
// What one client was shown, picture by picture, judged by the reference
// sender's stamp: live frames (stamped) and the rest (status cards), a live
// frame shown after a newer one or shown again, and how many of the frames
// the sender sent it was shown. The sender stamps each frame with its send
// time (one clock for all its connections) and a counter that starts at 0 on
// each connection; the send time orders frames, the counter says how many
// were sent between two shown ones.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/camera-client/FrameStamp.h"

namespace velmo::test {

struct ShownPicture {
  std::chrono::steady_clock::time_point arrived;
  std::uint64_t arrivedNanos = 0;                  // CLOCK_MONOTONIC, the stamp's clock
  std::optional<velmo::camera::FrameStamp> stamp;  // none: not one of the sender's frames (a card)
};

struct ShownTally {
  std::size_t pictures = 0, live = 0;
  std::size_t afterNewer = 0;  // sent before a live frame shown earlier
  std::size_t shownTwice = 0;  // the same frame as one shown earlier
  std::size_t sent = 0;        // the sender's frames from the first shown to the last, on each of its connections
  std::size_t connections = 0;
  std::vector<double> latencies;  // arrival less send time, milliseconds

  std::size_t cards() const { return pictures - live; }
  // The share of the sender's frames in the span that were shown once.
  double shownShare() const;
  // "… pictures (… live), after a newer one …, shown twice …, … of … sent frames shown, latency …".
  std::string describe() const;
};

// The pictures that arrived in [from, to).
ShownTally tallyShown(const std::vector<ShownPicture>& pictures, std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to);

// Median, 99th percentile and maximum, "a / b / c ms"; "none" when empty.
std::string describeLatencies(std::vector<double> milliseconds);

}  // namespace velmo::test
