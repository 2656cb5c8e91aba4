// The camera extension end to end at 60 frames per second: the reference
// sender (stamped test pattern) on 127.0.0.1:8001, the real extension binary
// as a child process with a private runtime folder, and one camera client
// streaming from it. Prints the extension process's CPU while the client
// streams status cards (no sender yet) and live frames, and for the live
// frames the latency from the stamp's send time to the client's receive time
// (median, 99th percentile) and the CPU per delivered frame against a memcpy
// of one frame measured in this run.
//
// Then, with the extension in this process, the free-running tick and the
// tick aligned with the frames' arrival side by side: latency with the
// sender's phase spread over a tick and with a sender clock 200 ppm fast and
// slow, and any frame shown after a newer one (there should be none).
// Last, that no pixel bytes are copied between the pump and the client:
// every descriptor the client receives must name the very shared memory
// (same st_dev and st_ino) of the pixel buffer the pump sent in that sample.
//
//   bench_extension_end_to_end [--seconds N] [--phases N] [--extension PATH] [--no-copy-check]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bench/extension/BenchSupport.h"
#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "platform/coremediaio/SampleSubscriber.h"
#include "platform/mach/mach_time.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/velmo-sender/ReferenceSender.h"

extern char** environ;

using namespace velmo::bench;
using velmo::camera::FrameStamp;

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

// bench_extension_host, beside this program.
std::string hostPath() {
  std::error_code error;
  return (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "bench_extension_host").string();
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
  // Frames older than one already shown, which the frame selection never
  // lets through. Kept out of the latency figures, counted and timed apart.
  std::uint64_t stale = 0;
  double staleMaxLatency = 0;
  std::uint64_t droppedByService = 0, droppedHere = 0;
  std::vector<double> latencies;   // nanoseconds, live frames: send stamp -> client
  std::vector<double> waits;       // send stamp -> the sample's host time (read by the tick after the picture is made)
  std::vector<double> deliveries;  // the sample's host time -> client
  double elapsed = 0;              // seconds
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
      if (!client.isConnected())
        die(kProgram, "the camera service closed the connection: " + error.localizedDescription);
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
  std::printf(
      "  %llu samples in %.2f s (%.1f/s): %llu live, %llu cards; %llu live without a readable stamp, "
      "%llu repeated frames, %llu stale (older than one shown before, latency up to %.0f ms); "
      "dropped: %llu by the service, %llu by the client queue\n",
      static_cast<unsigned long long>(f.samples), f.elapsed, static_cast<double>(f.samples) / f.elapsed,
      static_cast<unsigned long long>(f.live), static_cast<unsigned long long>(f.cards),
      static_cast<unsigned long long>(f.unstamped), static_cast<unsigned long long>(f.repeats),
      static_cast<unsigned long long>(f.stale), f.staleMaxLatency / 1e6,
      static_cast<unsigned long long>(f.droppedByService), static_cast<unsigned long long>(f.droppedHere));
}

struct LatencyGoal {
  double median, p99;  // nanoseconds
};
constexpr LatencyGoal kFreeGoal{9e6, 17.5e6};  // a tick that runs free of the sender
constexpr LatencyGoal kAlignedGoal{2e6, 4e6};  // a tick aligned with the frames

bool printLatency(const StreamFigures& f, LatencyGoal goal) {
  if (f.latencies.empty()) {
    std::printf("  latency: no stamped live frame\n");
    return false;
  }
  const double med = median(f.latencies), p99 = quantile(f.latencies, 0.99);
  const double lo = *std::min_element(f.latencies.begin(), f.latencies.end());
  const double hi = *std::max_element(f.latencies.begin(), f.latencies.end());
  const bool medianMet = med < goal.median, p99Met = p99 < goal.p99;
  std::printf(
      "  latency send -> client, %zu live frames in order: median %.2f ms (goal < %g: %s), p99 %.2f ms "
      "(goal < %g: %s), min %.2f, max %.2f ms\n",
      f.latencies.size(), med / 1e6, goal.median / 1e6, medianMet ? "met" : "MISSED", p99 / 1e6, goal.p99 / 1e6,
      p99Met ? "met" : "MISSED", lo / 1e6, hi / 1e6);
  std::printf(
      "    of which send -> tick's host time (queue wait + picture): median %.2f ms; "
      "tick -> client (send + delivery): median %.2f ms\n",
      median(f.waits) / 1e6, median(f.deliveries) / 1e6);
  return medianMet && p99Met;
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
void pool(StreamFigures& pooled, const StreamFigures& f) {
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
    pool(pooled, collect(client, secondsEach, label.c_str(), [](const CameraServiceSample&) {}));
  }
  return pooled;
}

pid_t spawnExtension(const std::string& path, const std::vector<std::string>& arguments = {}) {
  if (::access(path.c_str(), X_OK) != 0) {
    die(kProgram, "no extension binary at " + path + " (build com.Tavick.RoomDevice, or pass --extension)");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its own chatter would interleave with the figures.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const int failed = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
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

// A reference sender at `framesPerSecond`, stamped test pattern, quiet.
std::unique_ptr<velmo::sender::ReferenceSender> startSender(double framesPerSecond) {
  velmo::sender::SenderOptions options;
  options.framesPerSecond = framesPerSecond;
  options.log = [](const std::string&) {};
  auto sender = std::make_unique<velmo::sender::ReferenceSender>(options);
  std::string error;
  if (!sender->start(&error)) die(kProgram, "cannot start the reference sender: " + error);
  return sender;
}

bool copyCheck(double seconds) {
  RuntimeDirectory runtime;
  auto sender = startSender(60);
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
  printLatency(figures, kAlignedGoal);
  const bool ok = different == 0 && unknown == 0 && same > 0;
  std::printf(
      "  zero copy: %llu of %llu samples arrived in the pump's own shared memory (same st_dev/st_ino), "
      "%llu in other memory, %llu unmatched; %zu distinct surfaces: %s\n",
      static_cast<unsigned long long>(same), static_cast<unsigned long long>(figures.samples),
      static_cast<unsigned long long>(different), static_cast<unsigned long long>(unknown), distinct.size(),
      ok ? "confirmed" : "NOT confirmed");
  return ok;
}

CameraServiceClient::Uuid onlyStream(CameraServiceClient& client) {
  NSError error;
  auto devices = client.devices({}, &error);
  if (!devices || devices->size() != 1) die(kProgram, "expected one camera device");
  auto streams = client.streams(devices->front().deviceID, &error);
  if (!streams || streams->size() != 1) die(kProgram, "expected one stream");
  return streams->front().streamID;
}

struct Scenario {
  const char* name;
  double ppm;  // the sender's clock against ours
  bool sweep;  // the sender's phase spread over a tick, else one steady run
};

struct ScenarioFigures {
  StreamFigures stream;
  double ticksPer10s = 0;
};

// One scenario: a fresh sender at the scenario's rate, then the stream
// started, measured and stopped (which drops the link without a retry).
ScenarioFigures runScenario(CameraServiceClient& client, const CameraServiceClient::Uuid& stream, bool aligned,
                            const Scenario& scenario, const Settings& settings) {
  NSError error;
  auto sender = startSender(60.0 * (1 + scenario.ppm * 1e-6));
  if (!client.startStream(stream, &error)) die(kProgram, "cannot start the stream: " + error.localizedDescription);
  waitForLive(client, std::chrono::seconds(15));
  drainUntil(client, Clock::now() + std::chrono::seconds(1));  // the aligned tick settles in well under this
  ScenarioFigures figures;
  const std::string label = std::string(aligned ? "aligned, " : "free, ") + scenario.name;
  if (scenario.sweep) {
    figures.stream = sweepPhases(*sender, client, settings.phases, 1.0);
  } else {
    figures.stream = collect(client, settings.seconds, label.c_str(), [](const CameraServiceSample&) {});
  }
  figures.ticksPer10s = 10 * static_cast<double>(figures.stream.samples) / figures.stream.elapsed;
  if (!client.stopStream(stream, &error)) die(kProgram, "cannot stop the stream: " + error.localizedDescription);
  drainUntil(client, Clock::now() + std::chrono::milliseconds(100));
  sender->stop();
  return figures;
}

void printScenarioRow(const char* tick, const ScenarioFigures& f, const LatencyGoal* goal, bool* goalsMet) {
  const auto& s = f.stream;
  if (s.latencies.empty()) {
    std::printf("    %-13s no stamped live frame\n", tick);
    if (goal) *goalsMet = false;
    return;
  }
  const double med = median(s.latencies), p99 = quantile(s.latencies, 0.99);
  std::string verdict;
  if (goal) {
    const bool met = med < goal->median && p99 < goal->p99;
    verdict = met ? "  goal (median < 2, p99 < 4): met" : "  goal (median < 2, p99 < 4): MISSED";
    *goalsMet = *goalsMet && met;
  }
  std::printf(
      "    %-13s median %6.2f ms  p99 %6.2f ms  min %5.2f  max %6.2f  | wait in queue + picture %5.2f ms"
      "  | %4llu older shown after newer  | %6.1f samples/10 s, %llu live%s\n",
      tick, med / 1e6, p99 / 1e6, *std::min_element(s.latencies.begin(), s.latencies.end()) / 1e6,
      *std::max_element(s.latencies.begin(), s.latencies.end()) / 1e6, median(s.waits) / 1e6,
      static_cast<unsigned long long>(s.stale), f.ticksPer10s, static_cast<unsigned long long>(s.live),
      verdict.c_str());
}

// Every scenario with the provider in a child process of its own
// (bench_extension_host) whose tick runs free or aligned.
std::vector<ScenarioFigures> runScenarios(bool aligned, const std::vector<Scenario>& scenarios,
                                          const Settings& settings) {
  RuntimeDirectory runtime;
  const pid_t child =
      spawnExtension(hostPath(), aligned ? std::vector<std::string>{} : std::vector<std::string>{"--free-running"});
  auto client = connectAndStart(kProgram, kBundle, std::chrono::seconds(10));
  const CameraServiceClient::Uuid stream = onlyStream(*client);
  NSError error;
  if (!client->stopStream(stream, &error)) die(kProgram, "cannot stop the stream: " + error.localizedDescription);
  std::vector<ScenarioFigures> results;
  for (const auto& scenario : scenarios) results.push_back(runScenario(*client, stream, aligned, scenario, settings));
  client.reset();
  endExtension(child);
  return results;
}

// The free-running tick against the aligned one, scenario by scenario.
bool compareTicks(const Settings& settings) {
  std::vector<Scenario> scenarios;
  if (settings.phases > 0) scenarios.push_back({"sender's phase spread over a tick", 0, true});
  scenarios.push_back({"sender clock 200 ppm fast", 200, false});
  scenarios.push_back({"sender clock 200 ppm slow", -200, false});
  const auto free = runScenarios(false, scenarios, settings);
  const auto aligned = runScenarios(true, scenarios, settings);

  std::printf(
      "free-running tick against the tick aligned with the frames, provider in a child process "
      "(bench_extension_host), latency send -> client of live frames in order:\n");
  bool goalsMet = true;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    if (scenarios[i].sweep) {
      std::printf("  %s (%d phases, 1 s each; each restart sends two frames back to back):\n", scenarios[i].name,
                  settings.phases);
    } else {
      std::printf("  %s (one steady run of %.0f s; goal 600 +- 1 samples/10 s):\n", scenarios[i].name,
                  settings.seconds);
    }
    printScenarioRow("free-running", free[i], nullptr, &goalsMet);
    printScenarioRow("aligned", aligned[i], &kAlignedGoal, &goalsMet);
    if (!scenarios[i].sweep) {
      const bool steady = aligned[i].stream.stale == 0 && std::fabs(aligned[i].ticksPer10s - 600) <= 1;
      std::printf("    aligned, steady state: %s\n",
                  steady ? "no older frame shown, 600 +- 1 samples/10 s: met" : "older frames or tick count: MISSED");
      goalsMet = goalsMet && steady;
    }
  }
  return goalsMet;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.extensionPath = defaultExtensionPath(kBundle);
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
          "Runs the camera extension (default %s) as a child process with a private\n"
          "VELMO_PLATFORM_RUNTIME_DIR and streams from it with one camera client, N seconds (default 10)\n"
          "after a 1 s warm-up each: first status cards with no sender (the extension's CPU time, utime +\n"
          "stime, in %% of one core; goal < 1.0), then live frames from the reference sender (60 fps,\n"
          "stamped test pattern) on 127.0.0.1:8001: latency from each frame's send stamp to its arrival at\n"
          "the client (goals: median < 2 ms, p99 < 4 ms) and the CPU per delivered frame against a memcpy of\n"
          "1,843,200 bytes measured in this run.\n"
          "Then, with the extension in this process, the free-running tick and the tick aligned with the\n"
          "frames side by side: the sender's frame clock restarted at N phases (--phases, default 12, 0:\n"
          "skip) spread over 1/60 s, 1 s each; a sender clock 200 ppm fast, and slow, N seconds each. For\n"
          "each: latency median and p99, older frames shown after newer ones, samples per 10 s.\n"
          "Last, unless --no-copy-check, 3 s more in this process checking that every received descriptor\n"
          "is the pump's own pixel memory. Port 8001 must be free: run it in a private network namespace.\n",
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
  for (int round = 0; round < 5; ++round)
    copyNanos = std::min(copyNanos, memcpyNanos(source.data(), target.data(), 200));

  bool goalsMet = true;
  {
    RuntimeDirectory runtime;
    const pid_t child = spawnExtension(settings.extensionPath);
    // No sender yet: the link is refused and every tick draws the card
    // "CONNECTING I..." anew.
    auto client = connectAndStart(kProgram, kBundle, std::chrono::seconds(10));
    collect(*client, settings.warmUpSeconds, "warm-up, cards", [](const CameraServiceSample&) {});
    double cpuBefore = processCpuSeconds(kProgram, child);
    const auto cards = collect(*client, settings.seconds, "child process, cards", [](const CameraServiceSample&) {});
    const double cardCpu = processCpuSeconds(kProgram, child) - cpuBefore;

    // The link retries every 5 s, so the sender is found within that.
    auto sender = startSender(60);
    waitForLive(*client, std::chrono::seconds(15));
    collect(*client, settings.warmUpSeconds, "warm-up", [](const CameraServiceSample&) {});
    cpuBefore = processCpuSeconds(kProgram, child);
    const auto figures = collect(*client, settings.seconds, "child process", [](const CameraServiceSample&) {});
    const double cpu = processCpuSeconds(kProgram, child) - cpuBefore;
    client.reset();
    endExtension(child);
    sender->stop();

    std::printf("extension as a child process (%s), %.1f s each after a %.1f s warm-up:\n",
                settings.extensionPath.c_str(), settings.seconds, settings.warmUpSeconds);
    std::printf(" streaming status cards (no sender):\n");
    printStream(cards);
    const bool cardGoal = 100 * cardCpu / cards.elapsed < 1.0 && cards.cards > 0 && cards.cards == cards.samples;
    std::printf("  extension CPU %.3f s = %.2f%% of one core (goal < 1.0: %s), %.1f card samples/s\n", cardCpu,
                100 * cardCpu / cards.elapsed, cardGoal ? "met" : "MISSED",
                static_cast<double>(cards.cards) / cards.elapsed);
    goalsMet = goalsMet && cardGoal;
    std::printf(" streaming live frames, sender at 60 fps (the tick aligned with the frames):\n");
    printStream(figures);
    goalsMet = printLatency(figures, kAlignedGoal) && goalsMet;
    const double perFrame = figures.samples ? cpu / static_cast<double>(figures.samples) : 0;
    std::printf(
        "  memcpy 1,843,200 B %.1f us; extension CPU %.3f s = %.1f%% of one core, %.0f us per delivered frame, "
        "ratio %.1f\n",
        copyNanos / 1e3, cpu, 100 * cpu / figures.elapsed, perFrame * 1e6, perFrame * 1e9 / copyNanos);
    std::fflush(stdout);
  }

  goalsMet = compareTicks(settings) && goalsMet;
  std::fflush(stdout);
  if (settings.copyCheck) goalsMet = copyCheck(3) && goalsMet;
  std::printf("end to end: %s\n", goalsMet ? "all goals met" : "a goal was missed (see above)");
  return 0;
}
