// The pump's 60 Hz timer in real time: fillFrame() on a device source whose
// stream has one subscriber that records only the host time of each sample,
// for a fixed stretch of wall-clock time, then stopStreaming(). Prints the
// number of ticks and how far the intervals between samples stray from
// 1/60 s (median, 99th percentile, maximum). The baseline, in the same run,
// is a bare timer made like the pump's whose handler only reads the clock.
//
//   bench_extension_timer [--seconds N] [--picture card|live|both]

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/extension/BenchSupport.h"
#include "extension/link/NetworkLayer.h"
#include "platform/coremediaio/SampleSubscriber.h"
#include "platform/mach/mach_time.h"

using namespace velmo::bench;

namespace {

const char* const kProgram = "bench_extension_timer";
constexpr double kIntervalNanos = 1e9 / 60.0;

// Keeps the host time of each sample in memory reserved beforehand, so the
// sending thread pays for one store.
class TimeRecorder final : public cmio::SampleSubscriber {
 public:
  explicit TimeRecorder(std::size_t capacity) : times_(capacity) {}
  void deliverSample(const std::shared_ptr<const cmio::OutgoingSample>& sample) override {
    const std::size_t at = count_.fetch_add(1, std::memory_order_relaxed);
    if (at < times_.size()) times_[at] = sample->sample.hostTimeInNanoseconds;
  }
  std::vector<std::uint64_t> times() const {
    const std::size_t n = std::min(count_.load(), times_.size());
    return {times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(n)};
  }

 private:
  std::vector<std::uint64_t> times_;
  std::atomic<std::size_t> count_{0};
};

struct Result {
  std::size_t ticks = 0;
  double medianDeviation = 0, p99Deviation = 0, maxDeviation = 0;  // nanoseconds
  double meanInterval = 0;
};

Result summarise(const std::vector<std::uint64_t>& times) {
  Result result;
  result.ticks = times.size();
  std::vector<double> deviations;
  for (std::size_t i = 1; i < times.size(); ++i) {
    deviations.push_back(std::fabs(static_cast<double>(times[i] - times[i - 1]) - kIntervalNanos));
  }
  if (!deviations.empty()) {
    result.medianDeviation = median(deviations);
    result.p99Deviation = quantile(deviations, 0.99);
    result.maxDeviation = *std::max_element(deviations.begin(), deviations.end());
    result.meanInterval = static_cast<double>(times.back() - times.front()) / static_cast<double>(times.size() - 1);
  }
  return result;
}

// The baseline: a timer made exactly as the pump makes its own (strict,
// 1/60 s, no leeway, a serial user-interactive queue) whose handler only
// reads the host clock.
Result runBareTimer(double seconds) {
  dispatch_queue_t queue =
      dispatch_queue_create("bench.bareTimer", dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL,
                                                                                       QOS_CLASS_USER_INTERACTIVE, 0));
  std::vector<std::uint64_t> times(static_cast<std::size_t>(seconds * 60 * 2 + 100));
  std::atomic<std::size_t> count{0};
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, DISPATCH_TIMER_STRICT, queue);
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, static_cast<std::uint64_t>(NSEC_PER_SEC / 60.0), 0);
  dispatch_source_set_event_handler(timer, [&] {
    const std::size_t at = count.fetch_add(1, std::memory_order_relaxed);
    if (at < times.size()) times[at] = mach_absolute_time();
  });
  const auto start = Clock::now();
  dispatch_resume(timer);
  std::this_thread::sleep_until(start +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  dispatch_source_cancel(timer);
  dispatch_sync(queue, [] {});
  times.resize(std::min(count.load(), times.size()));
  return summarise(times);
}

Result run(bool live, double seconds) {
  auto link = NetworkLayer::make();
  auto device = std::make_shared<ExtensionDeviceSource>(*link);
  auto recorder = std::make_shared<TimeRecorder>(static_cast<std::size_t>(seconds * 60 * 2 + 100));
  device->_streamSource->stream->addSubscriber(recorder);

  // Live: a feeder plays a sender at 60 frames per second on its own
  // deadlines, so every tick finds one new frame. (A feeder that refilled the
  // queue whenever a tick emptied it would make frames follow the ticks, and
  // the aligned tick would chase it.)
  std::atomic<bool> feeding{live};
  std::thread feeder;
  if (live) {
    link->isConnected = true;
    link->isErrorOccured = false;
    link->dataReceived = true;
    auto payload = NSData::dataWithLength(kFrameBytes);
    std::memset(payload->mutableBytes(), 0x80, kFrameBytes);
    NSDataRef shared = payload;
    link->dataqueue.enequeue(shared);
    feeder = std::thread([&, shared] {
      const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kIntervalNanos));
      for (auto next = Clock::now() + std::chrono::milliseconds(5); feeding; next += period) {
        std::this_thread::sleep_until(next);
        link->dataqueue.enequeue(shared);
      }
    });
  }

  const auto start = Clock::now();
  device->fillFrame();
  for (int second = 1; second < seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    std::fprintf(stderr, "\r  %s: %d/%.0f s", live ? "live" : "card", second, seconds);
  }
  std::this_thread::sleep_until(start +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  // Keep the link flags: stopStreaming() tears the link down, which matters
  // only after the timer is gone.
  device->stopStreaming();
  dispatch_sync(device->_timerQueue, [] {});  // a tick under way finishes
  std::fprintf(stderr, "\r%40s\r", "");
  feeding = false;
  if (feeder.joinable()) feeder.join();
  device->_streamSource->stream->removeSubscriber(recorder.get());

  return summarise(recorder->times());
}

void print(const char* what, const Result& r, double seconds) {
  const long ideal = std::lround(seconds * 60);
  const bool countOk = std::labs(static_cast<long>(r.ticks) - ideal) <= 1;
  const bool jitterOk = r.p99Deviation < 0.25e6;
  std::printf(
      "  %-10s %zu ticks (ideal %ld, goal +-1: %s); |interval - 16.667 ms|: median %.3f ms, p99 %.3f ms "
      "(goal < 0.25: %s), max %.3f ms; mean interval %.4f ms (ratio to 1/60 s %.5f)\n",
      what, r.ticks, ideal, countOk ? "met" : "MISSED", r.medianDeviation / 1e6, r.p99Deviation / 1e6,
      jitterOk ? "met" : "MISSED", r.maxDeviation / 1e6, r.meanInterval / 1e6, r.meanInterval / kIntervalNanos);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  std::string picture = "both";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--picture" && i + 1 < argc) {
      picture = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--seconds N] [--picture card|live|both]\n"
          "Runs the camera extension's frame pump (fillFrame) for N seconds of real time (default 10) with\n"
          "one subscriber recording each sample's host time, and prints the tick count (goal N x 60 +- 1)\n"
          "and the deviation of the intervals from 1/60 s: median, 99th percentile (goal < 0.25 ms), max.\n"
          "card: link not connected, a status card every tick; live: a 1,843,200-byte frame every tick from\n"
          "a feeder playing a 60 fps sender on its own clock (the pump aligns its tick with it).\n"
          "First, as the baseline, a bare timer made like the pump's whose handler only reads the clock.\n",
          kProgram);
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (seconds < 1) die(kProgram, "--seconds must be at least 1");
  if (picture != "card" && picture != "live" && picture != "both") die(kProgram, "--picture is card, live or both");

  std::printf(
      "60 Hz frame timer over %.1f s of real time, one recording subscriber; intervals between the\n"
      "samples' host times, which each tick reads after making its picture:\n",
      seconds);
  std::fflush(stdout);
  print("bare timer", runBareTimer(seconds), seconds);
  std::fflush(stdout);
  if (picture != "live") print("card", run(false, seconds), seconds);
  std::fflush(stdout);
  if (picture != "card") print("live", run(true, seconds), seconds);
  return 0;
}
