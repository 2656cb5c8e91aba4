// The plug-in's 30 Hz frame timer, by the intervals between the frames it
// delivers (the queue-altered callback, as a camera client sees them), and
// a bare dispatch timer of the same period on the same global queue, in the
// same run: the 99th percentile of |interval - 33.333 ms| of each.
//
//   bench_plugin_timer [--seconds N]

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "bench/support/Measure.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/dispatch/dispatch.h"
#include "platform/mach/mach_time.h"
#include "plugin/Stream/Stream.h"

using namespace velmo::bench;

namespace {

const char* const kProgram = "bench_plugin_timer";
constexpr double kPeriodNanos = 1e9 / 30;

struct Stamps {
  std::mutex lock;  // the timer's thread adds, main reads at the end
  std::vector<std::uint64_t> times;
  void add() {
    std::lock_guard guard(lock);
    times.push_back(mach_absolute_time());
  }
  // p99 and median of |interval - period|, in microseconds.
  std::pair<double, double> deviations() {
    std::lock_guard guard(lock);
    std::vector<double> off;
    for (std::size_t i = 1; i < times.size(); ++i) {
      off.push_back(std::fabs(static_cast<double>(times[i] - times[i - 1]) - kPeriodNanos) / 1e3);
    }
    return {quantile(off, 0.99), median(off)};
  }
  std::size_t size() {
    std::lock_guard guard(lock);
    return times.size();
  }
};

void delivered(CMIOStreamID, void*, void* refCon) { static_cast<Stamps*>(refCon)->add(); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--seconds N]\n"
          "Runs the camera plug-in's frame timer (status cards: the link is not connected) for N seconds\n"
          "(default 10) and a bare dispatch timer of 33,333,333 ns on the same global queue for as long,\n"
          "and prints the 99th percentile and median of |interval - 33.333 ms| of each (goal for the\n"
          "plug-in: p99 under 0.25 ms). The plug-in's log lines go to /dev/null.\n",
          kProgram);
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (!(seconds > 0)) die(kProgram, "--seconds must be positive");
  const auto run = std::chrono::duration<double>(seconds);

  Stamps bare;
  {
    auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0,
                                        dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 0), static_cast<std::uint64_t>(NSEC_PER_SEC / 30),
                              0);
    dispatch_source_set_event_handler(timer, [&bare] { bare.add(); });
    dispatch_resume(timer);
    std::this_thread::sleep_for(run);
    dispatch_source_cancel(timer);
  }

  Stamps plugIn;
  {
    QuietStandardError quiet;
    auto stream = Stream::init();
    stream->setInterface(CDrexVDriverInterface::init());
    auto queue = cf::adopt(stream->copyBufferQueueWithAlteredProc(&delivered, &plugIn));
    stream->startServingFrames();
    const auto end = Clock::now() + run;
    while (Clock::now() < end) {
      // The client: takes what arrives, so the queue never fills.
      while (const void* sample = CMSimpleQueueDequeue(queue.get())) CFRelease(sample);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stream->stopServingFrames();
    while (const void* sample = CMSimpleQueueDequeue(queue.get())) CFRelease(sample);
  }

  const auto [bareP99, bareMedian] = bare.deviations();
  const auto [plugInP99, plugInMedian] = plugIn.deviations();
  std::printf("bare timer     %zu ticks: |interval - 33.333 ms| p99 %7.1f us, median %6.1f us\n", bare.size(), bareP99,
              bareMedian);
  std::printf(
      "plug-in frames %zu ticks: |interval - 33.333 ms| p99 %7.1f us, median %6.1f us (goal p99 < 250 us); "
      "ratio of p99s %.2f\n",
      plugIn.size(), plugInP99, plugInMedian, bareP99 > 0 ? plugInP99 / bareP99 : 0.0);
  std::fflush(stdout);
  return 0;
}
