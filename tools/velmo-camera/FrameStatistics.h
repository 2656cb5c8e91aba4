#pragma once
// Timing and content statistics of a camera stream as a client receives it:
// frame rate, intervals between arrivals, latency from the sender's embedded
// send time to arrival, live frames versus status cards, losses, and live
// frames shown out of the sender's order or twice (FrameOrder). Pure:
// samples are described by their numbers, so tests feed made-up streams.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/camera-client/FrameKind.h"
#include "tools/velmo-camera/FrameOrder.h"

namespace velmo::camera {

struct FrameObservation {
  std::uint64_t receivedNanos = 0;  // arrival, on the host clock
  FrameKind kind = FrameKind::live;
  std::uint64_t sequenceNumber = 0;
  std::uint64_t droppedByService = 0;         // cumulative, as the service reports it
  std::optional<std::uint64_t> sendNanos;     // the sender's stamp, for stamped live frames
  std::optional<std::uint32_t> frameCounter;  // the same stamp's frame counter
};

struct StatisticsSummary {
  std::uint64_t frames = 0, live = 0, cards = 0, other = 0, stamped = 0;
  std::uint64_t droppedByService = 0;  // during the measurement
  std::uint64_t missed = 0;            // gaps in the stream's sequence numbers
  // Stamped live frames shown after a newer one, and shown a second time.
  std::uint64_t outOfOrder = 0, repeated = 0;
  double seconds = 0;          // first to last arrival
  double framesPerSecond = 0;  // from the intervals
  // Intervals between arrivals, milliseconds.
  double intervalMean = 0, intervalMedian = 0, intervalP99 = 0, intervalMax = 0;
  double expectedInterval = 0;   // the stream's frame duration
  double intervalDeviation = 0;  // mean |interval - expected|
  // Send to arrival of stamped live frames, milliseconds; absent without any.
  std::optional<double> latencyMedian, latencyP99, latencyMax;
};

class FrameStatistics {
 public:
  explicit FrameStatistics(double expectedIntervalMillis = 1000.0 / 60.0)
      : expectedIntervalMillis_(expectedIntervalMillis) {}

  void add(const FrameObservation& frame);
  // Forgets everything but the last frame, which the next interval starts from.
  void startWindow();
  std::uint64_t frames() const { return live_ + cards_ + other_; }
  StatisticsSummary summary() const;

  // "60.0 fps | interval mean 16.67 ms ..." for the once-a-second line and the end.
  static std::string formatLine(const StatisticsSummary& summary);
  // A JSON object with every field (milliseconds, counts), for scripts.
  static std::string formatJson(const StatisticsSummary& summary);

 private:
  const double expectedIntervalMillis_;
  std::optional<FrameObservation> last_;     // also across windows
  FrameOrder order_;                         // also across windows
  std::optional<std::uint64_t> firstNanos_;  // of this window
  std::optional<std::uint64_t> droppedAtStart_;
  std::uint64_t droppedLast_ = 0;
  std::vector<double> intervals_;  // milliseconds
  std::vector<double> latencies_;  // milliseconds
  std::uint64_t live_ = 0, cards_ = 0, other_ = 0, missed_ = 0, outOfOrder_ = 0, repeated_ = 0;
};

}  // namespace velmo::camera
