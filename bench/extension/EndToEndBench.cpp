// The camera extension end to end at 60 frames per second: the reference
// sender (stamped test pattern) on 127.0.0.1:8001, the real extension binary
// as a child process with a private runtime folder, and one camera client
// streaming from it. Prints, for the live frames the client receives, the
// latency from the stamp's send time to the client's receive time (median,
// 99th percentile), and the CPU time of the extension process per delivered
// frame against a memcpy of one frame measured in this run.
//
// Then the same stream once more with the extension in this process, to show
// that no pixel bytes are copied between the pump and the client: every
// descriptor the client receives must name the very shared memory (same
// st_dev and st_ino) of the pixel buffer the pump sent in that sample.
//
//   bench_extension_end_to_end [--seconds N] [--extension PATH] [--no-copy-check]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bench/extension/BenchSupport.h"
#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "platform/coremediaio/SampleSubscriber.h"
#include "platform/mach/mach_time.h"
#include "tools/velmo-sender/FrameStamp.h"
#include "tools/velmo-sender/ReferenceSender.h"

extern char** environ;

using namespace velmo::bench;
using velmo::sender::FrameStamp;

namespace {

const char* const kProgram = "bench_extension_end_to_end";
const char* const kBundle = "com.Tavick.RoomDevice";

struct Settings {
  double seconds = 10;
  double warmUpSeconds = 1;
  std::string extensionPath;
  bool copyCheck = true;
  int phases = 12;
};

// utime + stime of a process, in seconds, summed over all its threads.
double processCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto afterName = text.rfind(')');
  if (afterName == std::string::npos) die(kProgram, "cannot read /proc/<pid>/stat of the extension");
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string defaultExtensionPath() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  // bench/extension/<this> in the build folder; the bundle sits at its top.
  return (self.parent_path().parent_path().parent_path() / "bundles" / (std::string(kBundle) + ".systemextension") /
          "Contents" / "MacOS" / kBundle)
      .string();
}

std::optional<FrameStamp> stampOf(const CameraServiceSample& sample) {
  CVPixelBufferRef buffer = sample.pixelBuffer.get();
  if (!buffer || CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) return {};
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  std::optional<FrameStamp> stamp;
  const std::size_t rows = FrameStamp::kStampRows;
  if (base && sample.dataSize >= rows * sample.bytesPerRow) {
    const std::span<const std::uint8_t> top(base, rows * sample.bytesPerRow);
    stamp = sample.mediaSubtype == kCVPixelFormatType_422YpCbCr8
                ? FrameStamp::decode2vuy(top, sample.width, sample.bytesPerRow)
                : FrameStamp::decodeBgra(top, sample.width, sample.bytesPerRow);
  }
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return stamp;
}

struct StreamFigures {
  std::uint64_t samples = 0, live = 0, cards = 0, unstamped = 0, repeats = 0;
  // Frames older than one already shown: the frame queue gives the newest
  // payload, so one left under a newer one waits until a tick finds nothing
  // fresher. Kept out of the latency figures, counted and timed apart.
  std::uint64_t stale = 0;
  double staleMaxLatency = 0;
  std::uint64_t droppedByService = 0, droppedHere = 0;
  std::vector<double> latencies;  // nanoseconds, live frames: send stamp -> client
  std::vector<double> waits;      // send stamp -> the sample's host time (read by the tick after the picture is made)
  std::vector<double> deliveries; // the sample's host time -> client
  double elapsed = 0;             // seconds
};

// Takes samples until the first live frame arrives.
void waitForLive(CameraServiceClient& client, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline) {
    NSError error;
    auto sample = client.nextSample(std::chrono::milliseconds(100), &error);
    if (sample && sample->mediaSubtype == kCVPixelFormatType_422YpCbCr8) return;
    if (!client.isConnected()) die(kProgram, "the camera service closed the connection: " + error.localizedDescription);
  }
  die(kProgram, "no live frame from the extension within the time allowed (is the sender reachable?)");
}

// Collects `seconds` of samples. `onSample` sees each one first.
template <class OnSample>
StreamFigures collect(CameraServiceClient& client, double seconds, const char* label, OnSample onSample) {
  StreamFigures figures;
  const std::uint64_t droppedBefore = client.samplesDroppedHere();
  std::uint64_t serviceDropsAtStart = UINT64_MAX, lastServiceDrops = 0;
  std::optional<std::uint32_t> lastCounter, newestCounter;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int shownSecond = 0;
  while (Clock::now() < end) {
    NSError error;
    auto sample = client.nextSample(std::chrono::milliseconds(20), &error);
    if (!sample) {
      if (!client.isConnected()) die(kProgram, "the camera service closed the connection: " + error.localizedDescription);
      continue;
    }
    onSample(*sample);
    ++figures.samples;
    if (serviceDropsAtStart == UINT64_MAX) serviceDropsAtStart = sample->droppedByService;
    lastServiceDrops = sample->droppedByService;
    if (sample->mediaSubtype != kCVPixelFormatType_422YpCbCr8) {
      ++figures.cards;
      continue;
    }
    ++figures.live;
    const auto stamp = stampOf(*sample);
    if (!stamp) {
      ++figures.unstamped;
      continue;
    }
    if (lastCounter && *lastCounter == stamp->frameCounter) ++figures.repeats;
    lastCounter = stamp->frameCounter;
    if (newestCounter && stamp->frameCounter < *newestCounter) {
      ++figures.stale;
      figures.staleMaxLatency = std::max(figures.staleMaxLatency, static_cast<double>(sample->receivedHostTime) -
                                                                      static_cast<double>(stamp->sendTimeNanos));
      continue;
    }
    newestCounter = stamp->frameCounter;
    const auto sent = static_cast<double>(stamp->sendTimeNanos);
    const auto ticked = static_cast<double>(sample->hostTimeInNanoseconds);
    const auto received = static_cast<double>(sample->receivedHostTime);
    figures.latencies.push_back(received - sent);
    figures.waits.push_back(ticked - sent);
    figures.deliveries.push_back(received - ticked);
    const int second = static_cast<int>(std::chrono::duration<double>(Clock::now() - start).count());
    if (second != shownSecond) {
      shownSecond = second;
      std::fprintf(stderr, "\r  %s: %d/%.0f s, %llu samples", label, second, seconds,
                   static_cast<unsigned long long>(figures.samples));
    }
  }
  std::fprintf(stderr, "\r%60s\r", "");
  figures.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  figures.droppedHere = client.samplesDroppedHere() - droppedBefore;
  if (serviceDropsAtStart != UINT64_MAX) figures.droppedByService = lastServiceDrops - serviceDropsAtStart;
  return figures;
}

void printStream(const StreamFigures& f) {
  std::printf("  %llu samples in %.2f s (%.1f/s): %llu live, %llu cards; %llu live without a readable stamp, "
              "%llu repeated frames, %llu stale (older than one shown before, latency up to %.0f ms); "
              "dropped: %llu by the service, %llu by the client queue\n",
              static_cast<unsigned long long>(f.samples), f.elapsed, static_cast<double>(f.samples) / f.elapsed,
              static_cast<unsigned long long>(f.live), static_cast<unsigned long long>(f.cards),
              static_cast<unsigned long long>(f.unstamped), static_cast<unsigned long long>(f.repeats),
              static_cast<unsigned long long>(f.stale), f.staleMaxLatency / 1e6,
              static_cast<unsigned long long>(f.droppedByService), static_cast<unsigned long long>(f.droppedHere));
}

bool printLatency(const StreamFigures& f) {
  if (f.latencies.empty()) {
    std::printf("  latency: no stamped live frame\n");
    return false;
  }
  const double med = median(f.latencies), p99 = quantile(f.latencies, 0.99);
  const double lo = *std::min_element(f.latencies.begin(), f.latencies.end());
  const double hi = *std::max_element(f.latencies.begin(), f.latencies.end());
  std::printf("  latency send -> client, %zu live frames in order: median %.2f ms (goal < 9: %s), p99 %.2f ms (goal < 17.5: %s), "
              "min %.2f, max %.2f ms\n",
              f.latencies.size(), med / 1e6, med < 9e6 ? "met" : "MISSED", p99 / 1e6, p99 < 17.5e6 ? "met" : "MISSED",
              lo / 1e6, hi / 1e6);
  std::printf("    of which send -> tick's host time (queue wait + picture): median %.2f ms; "
              "tick -> client (send + delivery): median %.2f ms\n",
              median(f.waits) / 1e6, median(f.deliveries) / 1e6);
  return med < 9e6 && p99 < 17.5e6;
}

// Reads and drops samples until `deadline`, waking at least every millisecond.
void drainUntil(CameraServiceClient& client, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    NSError error;
    client.nextSample(std::chrono::milliseconds(1), &error);
  }
}

// The sender's frame clock starts when a connection is made, and the link
// client connects just as the stream starts the pump's timer, so a single
// session sees one fixed phase between frames and ticks. This restarts the
// sender's frame clock (pause, then resume) at `phases` offsets spread over
// one tick interval and pools `secondsEach` of frames from each. On resume
// the sender sends two frames back to back, so each phase starts with one
// frame left under a newer one in the extension's queue (counted as stale).
StreamFigures sweepPhases(velmo::sender::ReferenceSender& sender, CameraServiceClient& client, int phases,
                          double secondsEach) {
  StreamFigures pooled;
  const auto period = std::chrono::nanoseconds(1000000000 / 60);
  for (int i = 0; i < phases; ++i) {
    sender.pauseFrames();
    // Long enough for the sender to start afresh on resume rather than catch up.
    drainUntil(client, Clock::now() + std::chrono::milliseconds(100) + period * i / phases);
    sender.resumeFrames();
    drainUntil(client, Clock::now() + std::chrono::milliseconds(250));
    const std::string label = "phase " + std::to_string(i + 1) + "/" + std::to_string(phases);
    auto f = collect(client, secondsEach, label.c_str(), [](const CameraServiceSample&) {});
    pooled.samples += f.samples;
    pooled.live += f.live;
    pooled.cards += f.cards;
    pooled.unstamped += f.unstamped;
    pooled.repeats += f.repeats;
    pooled.stale += f.stale;
    pooled.staleMaxLatency = std::max(pooled.staleMaxLatency, f.staleMaxLatency);
    pooled.droppedByService += f.droppedByService;
    pooled.droppedHere += f.droppedHere;
    pooled.elapsed += f.elapsed;
    pooled.latencies.insert(pooled.latencies.end(), f.latencies.begin(), f.latencies.end());
    pooled.waits.insert(pooled.waits.end(), f.waits.begin(), f.waits.end());
    pooled.deliveries.insert(pooled.deliveries.end(), f.deliveries.begin(), f.deliveries.end());
  }
  return pooled;
}

pid_t spawnExtension(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) {
    die(kProgram, "no extension binary at " + path + " (build com.Tavick.RoomDevice, or pass --extension)");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its own chatter would interleave with the figures.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) die(kProgram, "cannot start " + path + ": " + std::strerror(failed));
  return pid;
}

void endExtension(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Records which memory each sample the pump sends lives in.
class SurfaceRecorder final : public cmio::SampleSubscriber {
 public:
  void deliverSample(const std::shared_ptr<const cmio::OutgoingSample>& outgoing) override {
    struct stat info {};
    if (::fstat(outgoing->surface.get(), &info) != 0) return;
    std::lock_guard guard(lock_);
    sent_[outgoing->sample.sequenceNumber] = {info.st_dev, info.st_ino};
  }
  std::optional<std::pair<dev_t, ino_t>> sentIn(std::uint64_t sequenceNumber) {
    std::lock_guard guard(lock_);
    const auto found = sent_.find(sequenceNumber);
    if (found == sent_.end()) return {};
    return found->second;
  }

 private:
  std::mutex lock_;
  std::map<std::uint64_t, std::pair<dev_t, ino_t>> sent_;
};

// Sends standard output to /dev/null while alive: the extension run in this
// process prints its own chatter there.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }

 private:
  const int saved_;
};

bool copyCheck(double seconds) {
  RuntimeDirectory runtime;
  std::optional<QuietStdout> quiet(std::in_place);
  auto source = std::make_unique<ExtensionProviderSource>(nullptr);
  NSError error;
  if (!CMIOExtensionProvider::startService(source->provider, kBundle, &error)) {
    die(kProgram, "cannot start the in-process camera service: " + error.localizedDescription);
  }
  auto recorder = std::make_shared<SurfaceRecorder>();
  // Subscribed before the client, so it has seen every sample the client gets.
  source->deviceSource->_streamSource->stream->addSubscriber(recorder);
  auto client = connectAndStart(kProgram, kBundle, std::chrono::seconds(10));
  waitForLive(*client, std::chrono::seconds(15));

  std::uint64_t same = 0, different = 0, unknown = 0;
  std::map<std::pair<dev_t, ino_t>, int> distinct;
  const auto figures = collect(*client, seconds, "in process", [&](const CameraServiceSample& sample) {
    struct stat info {};
    const auto sent = recorder->sentIn(sample.sequenceNumber);
    if (!sent || ::fstat(sample.surface.get(), &info) != 0) {
      ++unknown;
      return;
    }
    const std::pair<dev_t, ino_t> received{info.st_dev, info.st_ino};
    ++(received == *sent ? same : different);
    ++distinct[received];
  });
  client.reset();
  source->deviceSource->_streamSource->stream->removeSubscriber(recorder.get());
  CMIOExtensionProvider::stopService(source->provider);
  quiet.reset();

  std::printf("extension in this process, %.1f s:\n", seconds);
  printStream(figures);
  printLatency(figures);
  const bool ok = different == 0 && unknown == 0 && same > 0;
  std::printf("  zero copy: %llu of %llu samples arrived in the pump's own shared memory (same st_dev/st_ino), "
              "%llu in other memory, %llu unmatched; %zu distinct surfaces: %s\n",
              static_cast<unsigned long long>(same), static_cast<unsigned long long>(figures.samples),
              static_cast<unsigned long long>(different), static_cast<unsigned long long>(unknown), distinct.size(),
              ok ? "confirmed" : "NOT confirmed");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.extensionPath = defaultExtensionPath();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      settings.seconds = std::atof(argv[++i]);
    } else if (arg == "--extension" && i + 1 < argc) {
      settings.extensionPath = argv[++i];
    } else if (arg == "--phases" && i + 1 < argc) {
      settings.phases = std::atoi(argv[++i]);
    } else if (arg == "--no-copy-check") {
      settings.copyCheck = false;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: %s [--seconds N] [--phases N] [--extension PATH] [--no-copy-check]\n"
          "Starts the reference sender (60 fps, stamped test pattern) on 127.0.0.1:8001, runs the camera\n"
          "extension (default %s) as a child process with a private VELMO_PLATFORM_RUNTIME_DIR, streams\n"
          "from it with one camera client for N seconds (default 10) after a 1 s warm-up, and prints:\n"
          "  latency from each live frame's send stamp to its arrival at the client (goals: median < 9 ms,\n"
          "  p99 < 17.5 ms); the extension's CPU time (utime + stime) per delivered frame against a memcpy\n"
          "  of 1,843,200 bytes measured in this run. The sender's frame clock starts with the connection,\n"
          "  which the stream start opens, so one session has one fixed phase between frames and ticks:\n"
          "  the latency is then measured again over N phases (default 12, 0: skip) spread over 1/60 s,\n"
          "  1 s each, by pausing and resuming the sender. Then, unless --no-copy-check, streams from the\n"
          "  extension run in this process for 3 s and checks that every received descriptor is the\n"
          "  pump's own pixel memory. Port 8001 must be free: run it in a private network namespace.\n",
          kProgram, settings.extensionPath.c_str());
      return 0;
    } else {
      die(kProgram, "unknown argument " + arg + " (see --help)");
    }
  }
  if (settings.seconds < 1) die(kProgram, "--seconds must be at least 1");

  // The baseline first, while nothing else of ours runs.
  std::vector<std::uint8_t> source(kFrameBytes, 0x5A), target(kFrameBytes);
  double copyNanos = 1e300;
  for (int round = 0; round < 5; ++round) copyNanos = std::min(copyNanos, memcpyNanos(source.data(), target.data(), 200));

  velmo::sender::SenderOptions options;
  options.framesPerSecond = 60;
  options.log = [](const std::string&) {};
  velmo::sender::ReferenceSender sender(options);
  std::string error;
  if (!sender.start(&error)) die(kProgram, "cannot start the reference sender: " + error);

  bool goalsMet = true;
  {
    RuntimeDirectory runtime;
    const pid_t child = spawnExtension(settings.extensionPath);
    auto client = connectAndStart(kProgram, kBundle, std::chrono::seconds(10));
    waitForLive(*client, std::chrono::seconds(15));
    collect(*client, settings.warmUpSeconds, "warm-up", [](const CameraServiceSample&) {});
    const double cpuBefore = processCpuSeconds(child);
    const auto figures = collect(*client, settings.seconds, "child process", [](const CameraServiceSample&) {});
    const double cpu = processCpuSeconds(child) - cpuBefore;
    StreamFigures swept;
    if (settings.phases > 0) swept = sweepPhases(sender, *client, settings.phases, 1.0);
    client.reset();
    endExtension(child);

    std::printf("extension as a child process (%s), %.1f s after a %.1f s warm-up, sender at 60 fps:\n",
                settings.extensionPath.c_str(), settings.seconds, settings.warmUpSeconds);
    printStream(figures);
    goalsMet = printLatency(figures) && goalsMet;
    const double perFrame = figures.samples ? cpu / static_cast<double>(figures.samples) : 0;
    std::printf("  memcpy 1,843,200 B %.1f us; extension CPU %.3f s = %.1f%% of one core, %.0f us per delivered frame, "
                "ratio %.1f\n",
                copyNanos / 1e3, cpu, 100 * cpu / figures.elapsed, perFrame * 1e6, perFrame * 1e9 / copyNanos);
    if (settings.phases > 0) {
      std::printf("same child, sender's frame clock restarted at %d phases spread over 1/60 s, 1 s each:\n",
                  settings.phases);
      printStream(swept);
      printLatency(swept);
    }
    std::fflush(stdout);
  }

  if (settings.copyCheck) goalsMet = copyCheck(3) && goalsMet;
  sender.stop();
  std::printf("end to end: %s\n", goalsMet ? "all goals met" : "a goal was missed (see above)");
  return 0;
}
