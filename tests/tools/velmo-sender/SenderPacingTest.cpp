// The sender's timing faults with a real client: jittered and bursty frames
// still come once each, in order, never earlier than their fault allows, and
// a burst's frames leave together. The sender's stamps give each frame's real
// send time. Only lower bounds and medians are asserted, so that a loaded
// machine (which can only make frames late) does not fail these tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/tools/velmo-sender/SenderTestSupport.h"
#include "tools/camera-client/FrameStamp.h"

namespace velmo::sender::test {
namespace {

struct Received {
  std::uint64_t streamStart = 0;  // just before the application name went out: no frame can leave earlier
  std::vector<camera::FrameStamp> stamps;
};

// Handshake, then the first `frames` frames.
Received receive(TestClient& client, std::size_t frames) {
  Received received;
  EXPECT_TRUE(client.authenticate(framelink::kExtensionDriverVersion));
  received.streamStart = camera::FrameStamp::monotonicNanos();
  EXPECT_TRUE(client.sendName("KQAppName_Other"));
  for (std::size_t i = 0; i < frames; ++i) {
    const auto frame = client.readFrame(10s);
    if (!frame) {
      ADD_FAILURE() << "frame " << i << " did not come";
      break;
    }
    const auto stamp = camera::FrameStamp::decode2vuy(frame->payload);
    if (!stamp) {
      ADD_FAILURE() << "frame " << i << " has no stamp";
      break;
    }
    received.stamps.push_back(*stamp);
  }
  return received;
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double millisBetween(std::uint64_t from, std::uint64_t to) {
  return (static_cast<double>(to) - static_cast<double>(from)) / 1e6;
}

void expectEveryFrameOnceInOrder(const Received& received, std::size_t frames) {
  ASSERT_EQ(received.stamps.size(), frames);
  for (std::size_t k = 0; k < frames; ++k) {
    EXPECT_EQ(received.stamps[k].frameCounter, k);
    if (k > 0) {
      EXPECT_GE(received.stamps[k].sendTimeNanos, received.stamps[k - 1].sendTimeNanos) << k;
    }
  }
}

TEST(SenderPacing, BurstsLeaveTogetherOneGroupEveryNPeriods) {
  constexpr double kRate = 20;  // 50 ms a period
  constexpr std::uint32_t kBurst = 3;
  constexpr std::size_t kGroups = 8;
  auto options = quietOptions();
  options.framesPerSecond = kRate;
  options.burstFrames = kBurst;
  auto sender = startSender(options);
  TestClient client;
  const auto received = receive(client, kGroups * kBurst);
  expectEveryFrameOnceInOrder(received, kGroups * kBurst);
  if (HasFailure()) return;

  const double period = 1000 / kRate;
  std::vector<double> spans;  // first to last frame of each group
  for (std::size_t g = 0; g < kGroups; ++g) {
    const auto& first = received.stamps[g * kBurst];
    // A group never leaves before its time.
    EXPECT_GE(millisBetween(received.streamStart, first.sendTimeNanos), static_cast<double>(g * kBurst) * period - 0.5)
        << "group " << g;
    spans.push_back(millisBetween(first.sendTimeNanos, received.stamps[g * kBurst + kBurst - 1].sendTimeNanos));
  }
  // A steady sender's three frames span two periods (100 ms); a group's go
  // back to back.
  EXPECT_LT(medianOf(spans), period) << "the frames of a group did not leave together";
}

TEST(SenderPacing, JitteredFramesLeaveAroundTheirDeadlinesInOrder) {
  constexpr double kRate = 20;
  constexpr double kJitter = 20;  // milliseconds
  constexpr std::size_t kFrames = 40;
  auto options = quietOptions();
  options.framesPerSecond = kRate;
  options.jitterMilliseconds = kJitter;
  auto sender = startSender(options);
  TestClient client;
  const auto received = receive(client, kFrames);
  expectEveryFrameOnceInOrder(received, kFrames);
  if (HasFailure()) return;

  const double period = 1000 / kRate;
  double lowest = 1e300, highest = -1e300;
  for (std::size_t k = 0; k < kFrames; ++k) {
    // Against the steady schedule: early by at most the jitter (lateness only adds).
    const double off =
        millisBetween(received.streamStart, received.stamps[k].sendTimeNanos) - static_cast<double>(k) * period;
    EXPECT_GE(off, -kJitter - 0.5) << "frame " << k << " left too early";
    lowest = std::min(lowest, off);
    highest = std::max(highest, off);
  }
  // Forty uniform draws over ±20 ms spread over nearly 40 ms; a steady
  // sender's departures hardly spread at all.
  EXPECT_GT(highest - lowest, kJitter) << "the departures did not vary";
}

}  // namespace
}  // namespace velmo::sender::test
