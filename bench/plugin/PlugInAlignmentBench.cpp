// The plug-in's 30 Hz tick free-running and aligned with the payloads'
// arrival, side by side, with the reference sender at 30 and at 60 frames
// per second. The stream and its link client run in this process (the
// stream's alignment is switched per run), the sender on 127.0.0.1:8001.
//   latency: from the sender's stamp (its send time) to the moment the
//            client takes the sample off the stream's queue, median and p99;
//   rate:    live frames the client got per second;
//   order:   frames shown twice, or older than one shown before (both must
//            stay 0).
// A sender's frame clock starts with its connection, so one session sees one
// phase between frames and ticks; each run restarts the sender's frames at
// `--phases` offsets spread over a tick interval and pools them. After each
// restart the tick is given `--settle` seconds to find the new phase before
// the figures count: the grid moves by TickPhase::kMaxStep a tick at most,
// after kMinArrivals frames, so a frame just after the tick takes some 20
// ticks (0.67 s) to be caught up with.
//
//   bench_plugin_alignment [--seconds N] [--phases N] [--settle S]

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bench/support/Measure.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/mach/mach_time.h"
#include "plugin/Stream/Stream.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace velmo::bench;

namespace {

const char* const kProgram = "bench_plugin_alignment";

struct Figures {
  std::vector<double> latencies;  // ms
  long live = 0, repeats = 0, stale = 0, unstamped = 0;
  double seconds = 0;
};

// Wakes the consumer when the tick queued a sample.
struct Wake {
  std::mutex lock;
  std::condition_variable changed;
  long queued = 0;
};

void altered(CMIOStreamID, void*, void* refCon) {
  auto* wake = static_cast<Wake*>(refCon);
  {
    std::lock_guard guard(wake->lock);
    ++wake->queued;
  }
  wake->changed.notify_one();
}

// Takes samples for `seconds`, counting the live ones.
void collect(CMSimpleQueueRef queue, Wake& wake, double seconds, Figures& f, std::optional<std::uint32_t>& newest) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  for (;;) {
    {
      std::unique_lock guard(wake.lock);
      wake.changed.wait_until(guard, std::min(end, Clock::now() + std::chrono::milliseconds(50)),
                              [&] { return wake.queued > 0; });
      wake.queued = 0;
    }
    while (auto sample = cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue))))) {
      const std::uint64_t taken = mach_absolute_time();
      auto picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample.get()));
      if (CVPixelBufferGetPixelFormatType(picture) != kCVPixelFormatType_422YpCbCr8) continue;
      CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
      const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(picture));
      const auto stamp =
          velmo::camera::FrameStamp::decode2vuy(std::span<const std::uint8_t>(base, CVPixelBufferGetDataSize(picture)),
                                                1280, CVPixelBufferGetBytesPerRow(picture));
      CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
      ++f.live;
      if (!stamp) {
        ++f.unstamped;
        continue;
      }
      if (newest && stamp->frameCounter == *newest) {
        ++f.repeats;
        continue;
      }
      if (newest && stamp->frameCounter < *newest) {
        ++f.stale;
        continue;
      }
      newest = stamp->frameCounter;
      if (taken > stamp->sendTimeNanos) f.latencies.push_back(static_cast<double>(taken - stamp->sendTimeNanos) / 1e6);
    }
    if (Clock::now() >= end) break;
  }
  f.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// Ticks the grid may need to reach a new phase, and some to spare.
constexpr std::uint64_t kSettleTicks = TickPhase::kMinArrivals + kFrameInterval / TickPhase::kMaxStep + 10;

Figures measure(double fps, bool aligned, double seconds, int phases, double settle) {
  velmo::sender::SenderOptions options;
  options.framesPerSecond = fps;
  options.log = [](const std::string&) {};
  velmo::sender::ReferenceSender sender(options);
  std::string error;
  if (!sender.start(&error)) die(kProgram, "cannot start the reference sender: " + error);

  Figures f;
  {
    QuietStandardError quiet;
    auto stream = Stream::init();
    stream->alignTickPhase = aligned;
    Wake wake;
    auto queue = cf::adopt(stream->copyBufferQueueWithAlteredProc(&altered, &wake));
    if (!queue) die(kProgram, "no buffer queue");
    stream->startNetworkService();
    stream->startServingFrames();
    std::optional<std::uint32_t> newest;
    Figures ignored;
    collect(queue.get(), wake, 1.0, ignored, newest);  // connect and settle
    const auto tick = std::chrono::nanoseconds(kFrameInterval);
    for (int i = 0; i < phases; ++i) {
      sender.pauseFrames();
      std::this_thread::sleep_for(std::chrono::milliseconds(100) + tick * i / phases);
      sender.resumeFrames();
      collect(queue.get(), wake, settle, ignored, newest);  // the tick finds the new phase
      collect(queue.get(), wake, seconds / phases, f, newest);
    }
    stream->stopServingFrames();
    stream->stopNetworkService();
  }
  sender.stop();
  if (f.latencies.empty()) die(kProgram, "no stamped live frame came through the stream");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 6;
  int phases = 6;
  double settle = static_cast<double>(kSettleTicks * kFrameInterval) / 1e9;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--phases" && i + 1 < argc) {
      phases = std::atoi(argv[++i]);
    } else if (arg == "--settle" && i + 1 < argc) {
      settle = std::atof(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--seconds N] [--phases N] [--settle S]\n"
          "Streams from the reference sender (in this process, 127.0.0.1:8001) through the plug-in's stream and\n"
          "link client, with the 30 Hz tick free-running and aligned with the payloads' arrival, at 30 and 60 fps:\n"
          "latency from the sender's stamp to the client's take (median, p99; goal < 3 and < 6 ms aligned), live\n"
          "frames per second (goal 30.0), frames repeated or older than one shown (goal 0).\n"
          "Each run pools N seconds (default 6) over N phases of the sender against the tick (default 6); after\n"
          "each change of phase the tick is given S seconds (default %.2f) to find it before the figures count.\n"
          "Run it in a private network namespace (bench/run-plugin-benchmarks). The plug-in's log goes to /dev/null.\n",
          kProgram, static_cast<double>(kSettleTicks * kFrameInterval) / 1e9);
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (!(seconds > 0) || phases < 1 || !(settle >= 0)) {
    die(kProgram, "--seconds must be positive, --phases at least 1 and --settle not negative");
  }

  std::printf("%-22s %10s %10s %10s %10s %8s %8s\n", "sender, tick", "median ms", "p99 ms", "max ms", "fps", "repeats",
              "stale");
  for (double fps : {30.0, 60.0}) {
    for (bool aligned : {false, true}) {
      const Figures f = measure(fps, aligned, seconds, phases, settle);
      const std::string label =
          std::to_string(static_cast<int>(fps)) + " fps, " + (aligned ? "aligned" : "free-running");
      std::printf("%-22s %10.2f %10.2f %10.2f %10.1f %8ld %8ld%s\n", label.c_str(), median(f.latencies),
                  quantile(f.latencies, 0.99), *std::max_element(f.latencies.begin(), f.latencies.end()),
                  static_cast<double>(f.live) / f.seconds, f.repeats, f.stale,
                  f.unstamped ? (" (" + std::to_string(f.unstamped) + " unstamped)").c_str() : "");
      std::fflush(stdout);
    }
  }
  std::printf("goals, aligned: median < 3 ms, p99 < 6 ms, 30.0 fps, no repeats or stale frames\n");
  return 0;
}
