// The whole camera path against the cheapest honest producer, in one run:
// the reference sender's stamped pattern at 60 fps reaches one PipeWire
// consumer in this process either through the extension program and
// velmo-pipewire, or through bench_minimal_producer (the link received
// straight into PipeWire's buffers); and bench_plain_reader reads the same
// stream alone. Each round measures the three one after another, each with
// its processes started afresh and warmed up, and prints:
//   (a) CPU per frame delivered to the consumer, extension + velmo-pipewire
//       against the minimal producer (all threads of those processes);
//   (b) the extension's CPU per frame of the stream against the plain
//       reader's (per frame the sender sent in the window);
//   (c) latency, sender's stamp -> the consumer's receipt, whole path
//       against the minimal producer (the difference of the medians).
// The ratios and the difference are the medians over the rounds, each
// against its own goal. The sender runs in this process and its work is in
// no figure; neither is the PipeWire daemon's, printed beside them.
// Needs a running PipeWire daemon and session manager (bench/pipewire/
// run-pipewire-benchmark --whole-path starts private ones) and port 8001 free.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/extension/BenchSupport.h"
#include "bench/pipewire/ProcessUse.h"
#include "bench/pipewire/StampConsumer.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace {

using namespace std::chrono_literals;
using velmo::bench::die;
const char* const kProgram = "bench_pipewire_whole_path";
const char* const kCameraNode = "velmo-camera.com.Tavick.RoomDevice";
const char* const kMinimalNode = "velmo-bench-minimal-producer";

constexpr double kCpuGoal = 1.2;        // whole path / minimal producer
constexpr double kExtensionGoal = 1.3;  // extension / plain reader
constexpr double kLatencyGoalMs = 1.0;  // whole path - minimal producer, at the median

struct Settings {
  double seconds = 10;
  double warmUp = 3;
  int rounds = 3;
  bool trigger = false;  // the minimal producer's cycles started by pw_stream_trigger_process too
};

// What one phase measured over its window.
struct Phase {
  double window = 0;                 // seconds
  std::uint64_t delivered = 0;       // frames to the consumer
  std::uint64_t sent = 0;            // frames the sender sent
  std::vector<double> cpuNanos;      // per measured process, in the order given
  std::vector<std::string> threads;  // per measured process: each thread's share and runs per frame
  double daemonNanos = 0;            // the PipeWire daemon's, when its pid is known
  std::vector<double> latencies;     // milliseconds, stamped frames
  double medianMs = 0, p99Ms = 0;
};

pid_t daemonPid() {
  const char* text = std::getenv("VELMO_BENCH_PIPEWIRE_PID");
  return text ? static_cast<pid_t>(std::atol(text)) : 0;
}

void waitForLine(const std::string& logPath, const std::string& text, const std::string& who) {
  for (int i = 0; i < 200 && !velmo::bench::fileContains(logPath, text); ++i) std::this_thread::sleep_for(50ms);
  if (!velmo::bench::fileContains(logPath, text)) die(kProgram, who + " did not say \"" + text + "\"; see " + logPath);
}

// Measures `pids` (and the daemon) over the window, with `latencies` fed by
// a consumer (or none) and the sender's count; `ready` says when to start
// the warm-up, and must come true within 15 s.
Phase measure(const Settings& settings, const std::vector<pid_t>& pids, velmo::bench::Latencies* latencies,
              const velmo::sender::ReferenceSender& sender, const std::function<bool()>& ready,
              const std::string& what) {
  const auto deadline = velmo::bench::Clock::now() + 15s;
  while (!ready()) {
    if (velmo::bench::Clock::now() > deadline) die(kProgram, what + ": no frames within 15 s");
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.warmUp));
  const pid_t daemon = daemonPid();
  auto useNow = [&] {
    std::vector<std::map<std::string, velmo::bench::ThreadUse>> use;
    for (const pid_t pid : pids) use.push_back(velmo::bench::threadUse(pid));
    return use;
  };
  auto daemonNow = [&] { return daemon > 0 ? velmo::bench::totalCpu(velmo::bench::threadUse(daemon)) : 0; };
  if (latencies) latencies->reset();
  const std::uint64_t sentBefore = sender.totalFramesSent();
  const auto useBefore = useNow();
  const std::uint64_t daemonBefore = daemonNow();
  const auto start = velmo::bench::Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  const auto useAfter = useNow();
  const std::uint64_t daemonAfter = daemonNow();
  Phase phase;
  phase.window = velmo::bench::nanosSince(start) / 1e9;
  phase.sent = sender.totalFramesSent() - sentBefore;
  if (latencies) {
    phase.delivered = latencies->frames();
    phase.latencies = latencies->take();
  }
  // Per frame delivered, or per frame sent where nothing is delivered.
  const double frames = static_cast<double>(latencies ? phase.delivered : phase.sent);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    phase.cpuNanos.push_back(
        static_cast<double>(velmo::bench::totalCpu(useAfter[i]) - velmo::bench::totalCpu(useBefore[i])));
    std::string threads;
    for (const auto& [name, use] : useAfter[i]) {
      const auto was = useBefore[i].find(name);
      const velmo::bench::ThreadUse before = was == useBefore[i].end() ? velmo::bench::ThreadUse{} : was->second;
      char part[128];
      std::snprintf(part, sizeof part, "%s%s %.0f us (%.2f runs)", threads.empty() ? "" : ", ", name.c_str(),
                    static_cast<double>(use.cpuNanos - before.cpuNanos) / std::max(frames, 1.0) / 1e3,
                    static_cast<double>(use.runs - before.runs) / std::max(frames, 1.0));
      threads += part;
    }
    phase.threads.push_back(threads);
  }
  phase.daemonNanos = static_cast<double>(daemonAfter - daemonBefore);
  if (latencies) {
    if (phase.delivered == 0 || phase.latencies.empty()) die(kProgram, what + ": no stamped frame in the window");
    phase.medianMs = velmo::bench::median(phase.latencies);
    phase.p99Ms = velmo::bench::quantile(phase.latencies, 0.99);
  }
  if (phase.sent == 0) die(kProgram, what + ": the sender sent nothing in the window");
  return phase;
}

Phase wholePath(const Settings& settings, const velmo::sender::ReferenceSender& sender, const std::string& logs) {
  const pid_t extension = velmo::bench::spawnLogged(kProgram, {VELMO_EXTENSION_PROGRAM}, logs + "/extension.log");
  const pid_t bridge = velmo::bench::spawnLogged(kProgram, {VELMO_PIPEWIRE_PROGRAM}, logs + "/velmo-pipewire.log");
  waitForLine(logs + "/velmo-pipewire.log", "published", "velmo-pipewire");
  velmo::bench::Latencies latencies;
  std::optional<velmo::bench::StampConsumer> consumer(std::in_place, kCameraNode, latencies);
  const Phase phase = measure(
      settings, {extension, bridge}, &latencies, sender, [&] { return latencies.stamped() > 0; }, "the whole path");
  consumer.reset();
  velmo::bench::endProcess(bridge, SIGINT);
  velmo::bench::endProcess(extension, SIGTERM);
  return phase;
}

Phase minimalProducer(const Settings& settings, const velmo::sender::ReferenceSender& sender, const std::string& logs) {
  const std::string log = logs + "/minimal-producer.log";
  std::vector<std::string> line{VELMO_MINIMAL_PRODUCER_PROGRAM};
  if (settings.trigger) line.push_back("--trigger");
  const pid_t producer = velmo::bench::spawnLogged(kProgram, line, log);
  waitForLine(log, "published node", "the minimal producer");
  velmo::bench::Latencies latencies;
  std::optional<velmo::bench::StampConsumer> consumer(std::in_place, kMinimalNode, latencies);
  const Phase phase = measure(
      settings, {producer}, &latencies, sender, [&] { return latencies.stamped() > 0; }, "the minimal producer");
  consumer.reset();
  velmo::bench::endProcess(producer, SIGTERM);
  return phase;
}

Phase plainReader(const Settings& settings, const velmo::sender::ReferenceSender& sender, const std::string& logs) {
  const std::uint64_t sentBefore = sender.totalFramesSent();
  const pid_t reader = velmo::bench::spawnLogged(kProgram, {VELMO_PLAIN_READER_PROGRAM}, logs + "/plain-reader.log");
  const Phase phase = measure(
      settings, {reader}, nullptr, sender, [&] { return sender.totalFramesSent() > sentBefore; }, "the plain reader");
  velmo::bench::endProcess(reader, SIGTERM);
  return phase;
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "usage: %s [--seconds N] [--warm-up N] [--rounds N] [--trigger]\n"
          "Against the embedded reference sender (stamped pattern, 60 fps) and one PipeWire consumer in\n"
          "this process, each round measures one after another, each started afresh and warmed up for\n"
          "--warm-up seconds (default 3), then for N seconds (default 10):\n"
          "  the whole path: the extension program and velmo-pipewire;\n"
          "  the minimal producer: bench_minimal_producer, the link received straight into PipeWire's\n"
          "    page-aligned buffers, on the same graph with the same consumer;\n"
          "  the plain reader: bench_plain_reader alone on the same stream.\n"
          "Prints per round and, as medians over the rounds (default 3), against their goals:\n"
          "  (a) extension + velmo-pipewire CPU per delivered frame / the minimal producer's (<= 1.2);\n"
          "  (b) the extension's CPU per frame of the stream / the plain reader's (<= 1.3);\n"
          "  (c) latency stamp -> consumer, whole path minus minimal producer, at the median (<= 1 ms).\n"
          "CPU is every thread of the processes named, from the kernel's scheduler statistics. Needs a\n"
          "PipeWire daemon and session manager (bench/pipewire/run-pipewire-benchmark --whole-path\n"
          "starts private ones); with VELMO_BENCH_PIPEWIRE_PID set, the daemon's CPU is printed too.\n"
          "--trigger runs the minimal producer with --trigger (its cycles started by\n"
          "pw_stream_trigger_process too, not by the queueing alone as velmo-pipewire's are).\n",
          kProgram);
      return 0;
    }
    if ((arg == "--seconds" || arg == "--warm-up") && i + 1 < argc) {
      const double value = std::atof(argv[++i]);
      if (value <= 0) die(kProgram, arg + " needs a number above 0");
      (arg == "--seconds" ? settings.seconds : settings.warmUp) = value;
    } else if (arg == "--trigger") {
      settings.trigger = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      settings.rounds = std::atoi(argv[++i]);
      if (settings.rounds < 1) die(kProgram, "--rounds needs a whole number above 0");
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

  std::vector<double> cpuRatios, extensionRatios, addedMs;
  std::vector<double> wholeUs, extensionUs, bridgeUs, minimalUs, extensionPerSentUs, plainUs, wholeMs, minimalMs;
  std::printf(
      "whole path against a minimal PipeWire producer: %d rounds of %.0f s after %.0f s warm-up each, "
      "sender at 60 fps, one PipeWire consumer\n",
      settings.rounds, settings.seconds, settings.warmUp);
  for (int round = 1; round <= settings.rounds; ++round) {
    std::fprintf(stderr, "%s: round %d/%d\n", kProgram, round, settings.rounds);
    const Phase whole = wholePath(settings, sender, logs);
    const Phase minimal = minimalProducer(settings, sender, logs);
    const Phase plain = plainReader(settings, sender, logs);
    const double delivered = static_cast<double>(whole.delivered);
    const double extension = whole.cpuNanos[0] / delivered / 1e3, bridge = whole.cpuNanos[1] / delivered / 1e3;
    const double minimalPerFrame = minimal.cpuNanos[0] / static_cast<double>(minimal.delivered) / 1e3;
    const double extensionPerSent = whole.cpuNanos[0] / static_cast<double>(whole.sent) / 1e3;
    const double plainPerSent = plain.cpuNanos[0] / static_cast<double>(plain.sent) / 1e3;
    std::printf(
        "round %d/%d: whole path %.1f us per delivered frame (extension %.1f, velmo-pipewire %.1f), "
        "%.1f fps delivered of %.1f sent, latency median %.2f ms, p99 %.2f ms\n",
        round, settings.rounds, extension + bridge, extension, bridge, delivered / whole.window,
        static_cast<double>(whole.sent) / whole.window, whole.medianMs, whole.p99Ms);
    std::printf(
        "            minimal producer %.1f us per delivered frame, %.1f fps delivered of %.1f sent, "
        "latency median %.2f ms, p99 %.2f ms\n",
        minimalPerFrame, static_cast<double>(minimal.delivered) / minimal.window,
        static_cast<double>(minimal.sent) / minimal.window, minimal.medianMs, minimal.p99Ms);
    std::printf("            extension %.1f us per frame sent; plain reader %.1f us per frame sent (%.1f fps)\n",
                extensionPerSent, plainPerSent, static_cast<double>(plain.sent) / plain.window);
    std::printf("            by thread, per frame: extension: %s\n", whole.threads[0].c_str());
    std::printf("              velmo-pipewire: %s\n", whole.threads[1].c_str());
    std::printf("              minimal producer: %s\n", minimal.threads[0].c_str());
    std::printf("              plain reader: %s\n", plain.threads[0].c_str());
    if (daemonPid() > 0) {
      std::printf(
          "            PipeWire daemon, per delivered frame: %.1f us on the whole path, %.1f us with the "
          "minimal producer (in neither figure)\n",
          whole.daemonNanos / delivered / 1e3, minimal.daemonNanos / static_cast<double>(minimal.delivered) / 1e3);
    }
    std::fflush(stdout);
    cpuRatios.push_back((extension + bridge) / minimalPerFrame);
    extensionRatios.push_back(extensionPerSent / plainPerSent);
    addedMs.push_back(whole.medianMs - minimal.medianMs);
    wholeUs.push_back(extension + bridge);
    extensionUs.push_back(extension);
    bridgeUs.push_back(bridge);
    minimalUs.push_back(minimalPerFrame);
    extensionPerSentUs.push_back(extensionPerSent);
    plainUs.push_back(plainPerSent);
    wholeMs.push_back(whole.medianMs);
    minimalMs.push_back(minimal.medianMs);
  }
  sender.stop();

  using velmo::bench::median;
  auto list = [](const std::vector<double>& values, const char* format) {
    std::string text;
    for (const double v : values) {
      char part[32];
      std::snprintf(part, sizeof part, format, v);
      text += (text.empty() ? "" : " / ") + std::string(part);
    }
    return text;
  };
  const double cpuRatio = median(cpuRatios), extensionRatio = median(extensionRatios), added = median(addedMs);
  std::printf("medians over %d rounds (each round's figures after the colon):\n", settings.rounds);
  std::printf(
      "(a) whole path CPU per frame / minimal producer: ratio %.2f (goal <= %.1f: %s): %s us "
      "(extension %s, velmo-pipewire %s) vs %s us\n",
      cpuRatio, kCpuGoal, verdict(cpuRatio <= kCpuGoal), list(wholeUs, "%.0f").c_str(),
      list(extensionUs, "%.0f").c_str(), list(bridgeUs, "%.0f").c_str(), list(minimalUs, "%.0f").c_str());
  std::printf(
      "(b) extension CPU per live frame / page-aligned plain reader: ratio %.2f (goal <= %.1f: %s): %s us vs "
      "%s us\n",
      extensionRatio, kExtensionGoal, verdict(extensionRatio <= kExtensionGoal),
      list(extensionPerSentUs, "%.0f").c_str(), list(plainUs, "%.0f").c_str());
  std::printf(
      "(c) latency added by the whole path over the minimal producer: %.2f ms (goal <= %.1f ms: %s): "
      "medians %s ms vs %s ms\n",
      added, kLatencyGoalMs, verdict(added <= kLatencyGoalMs), list(wholeMs, "%.2f").c_str(),
      list(minimalMs, "%.2f").c_str());
  return 0;
}
