// The PipeWire bridge at work, measured: the reference sender's stamped test
// pattern at 60 fps -> the extension program -> velmo-pipewire -> a PipeWire
// consumer in this process, and beside it, from the same camera, a direct
// camera-service client as velmo-camera is. Prints, from one run:
//   - velmo-pipewire's CPU time per frame delivered to PipeWire, against two
//     memcpys of one frame measured in this run (a hot one, and one from a
//     ring of eight frames), with each of its threads' share and runs;
//   - the copies per live frame the bridge made (its own counters);
//   - latency from the sender's stamp to the PipeWire consumer and to the
//     direct client, and the difference: what the bridge adds.
// Needs a running PipeWire daemon and session manager (bench/pipewire/
// run-pipewire-benchmark starts private ones) and port 8001 free.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include "bench/extension/BenchSupport.h"
#include "bench/pipewire/ProcessUse.h"
#include "bench/pipewire/StampConsumer.h"
#include "tools/camera-client/CameraConnection.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/camera-client/PixelBufferLock.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace {

using namespace std::chrono_literals;
using velmo::bench::die;
using velmo::bench::fileContains;
using velmo::bench::lastLineWith;
using velmo::bench::Latencies;
using velmo::bench::threadUse;
using velmo::bench::ThreadUse;
using velmo::bench::totalCpu;
const char* const kProgram = "bench_pipewire_bridge";
// The consumer passes this as its target object, so it must stay equal to the name under which
// velmo-pipewire publishes its node.
const char* const kNode = "velmo-camera.com.Tavick.RoomDevice";

// The second baseline: a copy of a frame that was just written elsewhere, as
// a fallback copy of a just-received frame pays, taken round a ring of
// eight frames so that the source is not in the cache from the copy before.
double ringMemcpyNanos(int count) {
  // A 1280x720 frame at two bytes a pixel is 1,843,200 bytes, so about 14.7 MB of sources pass
  // before one comes round again: copy 8 reads ring[0], last read by copy 0.
  constexpr int kRing = 8;
  std::vector<std::vector<std::uint8_t>> ring(kRing, std::vector<std::uint8_t>(velmo::bench::kFrameBytes, 0x5A));
  std::vector<std::uint8_t> target(velmo::bench::kFrameBytes);
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = velmo::bench::Clock::now();
    std::memcpy(target.data(), ring[static_cast<std::size_t>(i % kRing)].data(), velmo::bench::kFrameBytes);
    velmo::bench::escape(target.data());
    times.push_back(velmo::bench::nanosSince(start));
  }
  return velmo::bench::median(std::move(times));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  bool copyFrames = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "usage: %s [--seconds N] [--copy-frames]\n"
          "Runs the extension program and velmo-pipewire as children against the embedded reference\n"
          "sender (stamped pattern, 60 fps), consumes the PipeWire node in this process and, beside it,\n"
          "the camera service directly, for N seconds (default 10) after a 3-second warm-up. Prints\n"
          "velmo-pipewire's CPU per delivered frame against a hot memcpy of a frame and one from a ring\n"
          "of eight frames, each of its threads' CPU and runs per frame, its copies per live frame, and\n"
          "the latency from the sender's stamp to each consumer. Needs a PipeWire daemon and\n"
          "session manager (bench/pipewire/run-pipewire-benchmark starts private ones). --copy-frames\n"
          "runs velmo-pipewire with --copy-frames: one copy per live frame, for comparison.\n",
          kProgram);
      return 0;
    }
    if (arg == "--copy-frames") {
      copyFrames = true;
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      if (seconds <= 0) die(kProgram, "--seconds needs a number above 0");
    } else {
      die(kProgram, "unknown argument \"" + arg + "\" (see --help)");
    }
  }
  if (!std::getenv("XDG_RUNTIME_DIR")) die(kProgram, "XDG_RUNTIME_DIR is not set: where is PipeWire?");
  velmo::bench::RuntimeDirectory runtime;  // a private VELMO_PLATFORM_RUNTIME_DIR
  const std::string logs = runtime.path();
  // Only the extension's camera: no plug-in from the user's plug-ins folder.
  ::setenv("VELMO_PLATFORM_PLUGINS_DIR", (logs + "/no-plugins").c_str(), 1);

  velmo::sender::SenderOptions options;
  options.log = [](const std::string&) {};
  velmo::sender::ReferenceSender sender(options);
  std::string error;
  if (!sender.start(&error)) die(kProgram, error);

  const pid_t extension = velmo::bench::spawnLogged(kProgram, {VELMO_EXTENSION_PROGRAM}, logs + "/extension.log");
  std::vector<std::string> bridgeLine{VELMO_PIPEWIRE_PROGRAM};
  if (copyFrames) bridgeLine.push_back("--copy-frames");
  const pid_t bridge = velmo::bench::spawnLogged(kProgram, bridgeLine, logs + "/velmo-pipewire.log");
  for (int i = 0; i < 200 && !fileContains(logs + "/velmo-pipewire.log", "published"); ++i)
    std::this_thread::sleep_for(50ms);
  if (!fileContains(logs + "/velmo-pipewire.log", "published")) {
    die(kProgram, "velmo-pipewire published no node; its log is in " + logs);
  }

  Latencies viaPipeWire, direct;
  velmo::bench::StampConsumer consumer(kNode, viaPipeWire);
  // The direct client, as velmo-camera reads the camera.
  std::atomic<bool> done{false}, measuring{false};
  std::atomic<std::uint64_t> directCpuNanos{0};
  std::thread directClient([&] {
    auto threadCpu = [] {
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
    };
    velmo::camera::CameraAddress address;
    auto connection = velmo::camera::CameraConnection::open(address, &error);
    std::string why;
    if (!connection || !connection->findCamera(&why) || !connection->startStream(&why)) {
      std::fprintf(stderr, "%s: the direct client cannot stream: %s%s\n", kProgram, error.c_str(), why.c_str());
      return;
    }
    while (!done.load()) {
      const std::uint64_t cpuBefore = threadCpu();
      struct Account {
        std::uint64_t before;
        std::atomic<bool>& on;
        std::atomic<std::uint64_t>& total;
        std::uint64_t (*now)();
        ~Account() {
          if (on.load()) total.fetch_add(now() - before);
        }
      } account{cpuBefore, measuring, directCpuNanos, +threadCpu};
      CameraServiceSample sample;
      if (connection->nextSample(100ms, &sample, &why) != velmo::camera::CameraConnection::Wait::sample) continue;
      const std::uint64_t arrival = velmo::camera::FrameStamp::monotonicNanos();
      velmo::camera::PixelBufferLock lock(sample.pixelBuffer.get());
      if (sample.mediaSubtype == kCVPixelFormatType_422YpCbCr8) direct.add(lock.bytes(), sample.bytesPerRow, arrival);
    }
  });

  // The warm-up covers the bridge's learning of the camera's surfaces.
  std::fprintf(stderr, "%s: warming up for 3 s, then measuring for %.0f s\n", kProgram, seconds);
  std::this_thread::sleep_for(3s);
  viaPipeWire.reset();
  direct.reset();
  const auto cpuStart = threadUse(bridge);
  measuring.store(true);
  const auto start = velmo::bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto cpuEnd = threadUse(bridge);
  measuring.store(false);
  const double window = velmo::bench::nanosSince(start) / 1e9;
  const std::uint64_t delivered = viaPipeWire.frames();
  const auto pipewireMillis = viaPipeWire.take();
  const auto directMillis = direct.take();
  done.store(true);
  directClient.join();

  ::kill(bridge, SIGINT);
  ::waitpid(bridge, nullptr, 0);
  ::kill(extension, SIGTERM);
  ::waitpid(extension, nullptr, 0);
  sender.stop();

  std::vector<std::uint8_t> source(velmo::bench::kFrameBytes, 0x5A), target(velmo::bench::kFrameBytes);
  double copyNanos = 1e18, ringNanos = 1e18;
  for (int round = 0; round < 5; ++round) {
    copyNanos = std::min(copyNanos, velmo::bench::memcpyNanos(source.data(), target.data(), 200));
    ringNanos = std::min(ringNanos, ringMemcpyNanos(200));
  }
  if (delivered == 0) die(kProgram, "the PipeWire consumer received nothing; logs are in " + logs);
  const double cpuPerFrame =
      static_cast<double>(totalCpu(cpuEnd) - totalCpu(cpuStart)) / static_cast<double>(delivered);
  const std::string counters = lastLineWith(logs + "/velmo-pipewire.log", "copies per live frame");

  std::printf("PipeWire bridge%s, %.1f s of the reference sender's stamped pattern at 60 fps\n",
              copyFrames ? " copying every live frame" : "", window);
  std::printf("  frames to the PipeWire consumer: %llu (%.1f fps); to the direct client: %llu\n",
              static_cast<unsigned long long>(delivered), static_cast<double>(delivered) / window,
              static_cast<unsigned long long>(direct.frames()));
  std::printf(
      "  velmo-pipewire CPU per delivered frame: %.1f us = %.2f x a hot memcpy of a frame (%.1f us), "
      "%.2f x a memcpy from a ring of 8 frames (%.1f us)\n",
      cpuPerFrame / 1e3, cpuPerFrame / copyNanos, copyNanos / 1e3, cpuPerFrame / ringNanos, ringNanos / 1e3);
  std::string threads;
  double runsPerFrame = 0;
  for (const auto& [name, use] : cpuEnd) {
    const ThreadUse before = cpuStart.count(name) ? cpuStart.at(name) : ThreadUse{};
    const double runs = static_cast<double>(use.runs - before.runs) / static_cast<double>(delivered);
    runsPerFrame += runs;
    char part[128];
    std::snprintf(part, sizeof part, "%s%s %.1f us (%.2f runs)", threads.empty() ? "" : ", ", name.c_str(),
                  static_cast<double>(use.cpuNanos - before.cpuNanos) / static_cast<double>(delivered) / 1e3, runs);
    threads += part;
  }
  std::printf("    by thread, per frame: %s; %.2f runs per frame in all\n", threads.c_str(), runsPerFrame);
  const double directPerFrame =
      static_cast<double>(directCpuNanos.load()) / static_cast<double>(std::max<std::uint64_t>(1, direct.frames()));
  std::printf(
      "  a direct camera-service client's CPU per frame (receive, map, release; stamp read): %.1f us = %.2f x "
      "a hot memcpy, %.2f x a ring memcpy\n",
      directPerFrame / 1e3, directPerFrame / copyNanos, directPerFrame / ringNanos);
  std::printf(
      "  velmo-pipewire beyond what a direct client costs: %.1f us = %.2f x a hot memcpy, %.2f x a ring memcpy\n",
      (cpuPerFrame - directPerFrame) / 1e3, (cpuPerFrame - directPerFrame) / copyNanos,
      (cpuPerFrame - directPerFrame) / ringNanos);
  std::printf("  velmo-pipewire's own count over its whole run, warm-up included: %s\n",
              counters.empty() ? "(none printed)" : counters.substr(counters.find("delivered")).c_str());
  if (pipewireMillis.empty() || directMillis.empty()) die(kProgram, "no stamped frames to measure latency with");
  const double pwMedian = velmo::bench::median(pipewireMillis), directMedian = velmo::bench::median(directMillis);
  std::printf("  latency, sender's stamp -> PipeWire consumer: median %.2f ms, p99 %.2f ms (%zu frames)\n", pwMedian,
              velmo::bench::quantile(pipewireMillis, 0.99), pipewireMillis.size());
  std::printf("  latency, sender's stamp -> direct camera client: median %.2f ms, p99 %.2f ms (%zu frames)\n",
              directMedian, velmo::bench::quantile(directMillis, 0.99), directMillis.size());
  std::printf("  added by the bridge at the median: %.2f ms\n", pwMedian - directMedian);
  return 0;
}
