// velmo-pipewire-soak: velmo-pipewire under PipeWire consumers coming and
// going on both of its nodes for a long while. On a private PipeWire graph
// (a session bus, the daemon, WirePlumber) it starts the camera extension's
// program and velmo-pipewire (both built as the caller built them, with the
// leak checker on at their exit), the reference sender on 127.0.0.1:8001 at
// 60 frames per second (in this process: its payloads are known, so raw
// frames are checked byte for byte), and per node two lanes of consumer
// sessions on a seeded random schedule: ffmpeg through pw-v4l2 recording
// raw or encoding H.264 or Motion JPEG, pipewiresrc, a lagging V4L2 reader,
// a stream that keeps every buffer; some killed with SIGKILL mid-stream.
// velmo-pipewire's memory is sampled throughout. Run it inside tests/netns-run
// (scripts/soak-pipewire does).
//
// Threads: the main thread owns the processes, the samples and the report;
// each lane's thread runs its sessions and appends their records under
// `recordsLock`.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/PipeWireSoakSession.h"
#include "tests/soak/ProcessMemory.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tests/tools/velmo-pipewire/PipeWireGraph.h"
#include "tools/velmo-sender/ReferenceSender.h"

// The programs it runs are of the same build: with AddressSanitizer, their
// leak checker runs at their exit.
#if defined(__SANITIZE_ADDRESS__)
#define VELMO_SOAK_LEAK_CHECKED 1
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmo::soak::ConsumerKind;
using velmo::soak::MemorySample;
using velmo::soak::SessionPlan;
using velmo::soak::SessionResult;
using velmo::soak::SoakNode;
using velmo::test::ChildProcess;

constexpr const char* kUsage =
    "usage: velmo-pipewire-soak --out DIR [--minutes N] [--seed N]\n"
    "Runs velmo-pipewire on a private PipeWire graph with the camera extension and the reference\n"
    "sender on 127.0.0.1:8001 (run it inside tests/netns-run) for N minutes (default 30), consumers\n"
    "coming and going on both nodes on a random schedule drawn from the seed (default 1). Leaves its\n"
    "logs and the table of every session in DIR. Exits 1 when a session failed or kept under half its\n"
    "node's rate, when the leak checker found a leak, or when velmo-pipewire's memory grew beyond\n"
    "its bound after the warm-up.\n";

// Memory bounds after the warm-up (the first quarter of the run, at most 5
// minutes): PipeWire's pools, the allocator's caches and the sanitizer's
// quarantine (16 MiB) fill in it, which takes about two minutes of sessions. Private
// memory must then hold its level, give or take what a few sessions'
// links hold; the resident set besides holds each consumer's shared
// buffers (1.8 MiB a buffer), so it is bounded when the last consumer has
// gone.
constexpr double kPrivateTrendBound = 0.5;  // MiB a minute, judged over 5 minutes or more
constexpr double kTrendSpanMinutes = 5;
constexpr double kPrivateRiseBound = 16;       // MiB above the level at the end of the warm-up
constexpr double kIdleResidentRiseBound = 16;  // MiB, resident after the last consumer over the end of the warm-up

constexpr int kNodeRateExtension = 60, kNodeRatePlugIn = 30;

framelink::Bytes frameOf(std::uint8_t seed) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 41 + i * 7 + i / 2560);
  return bytes;
}

struct Record {
  double minute = 0;
  int lane = 0;
  std::size_t node = 0;
  SessionPlan plan;
  SessionResult result;
};

std::string format(const char* pattern, auto... values) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// The serial of each named node, once PipeWire lists them all.
bool findSerials(std::vector<SoakNode>& nodes, const std::string& logPath, std::chrono::seconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    ChildProcess dump({"pw-dump", "Node"}, true, logPath);
    const auto objects = nlohmann::json::parse(dump.readAll(10s), nullptr, false);
    std::size_t found = 0;
    if (objects.is_array()) {
      for (auto& node : nodes) {
        for (const auto& object : objects) {
          const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
          if (props.is_object() && props.value("node.name", "") == node.name && props.contains("object.serial")) {
            node.serial = std::to_string(props["object.serial"].get<long long>());
            ++found;
            break;
          }
        }
      }
    }
    if (found == nodes.size()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The sanitizer's verdict on a program asked to end, from its log; `bad`
// when it found something, or when a program that must end cleanly did not.
struct Verdict {
  std::string text;
  bool bad = false;
};
Verdict leakVerdict(const std::string& log, int status, bool mustEndCleanly) {
  const std::string text = fileText(log);
  if (text.find("ERROR: LeakSanitizer") != std::string::npos) {
    const auto summary = text.find("SUMMARY: AddressSanitizer");
    return {"LEAKS FOUND (" +
                (summary == std::string::npos ? "see " + log
                                              : text.substr(summary, text.find('\n', summary) - summary)) +
                ")",
            true};
  }
  if (text.find("ERROR: AddressSanitizer") != std::string::npos) {
    return {"AddressSanitizer reported an error (see " + log + ")", true};
  }
  if (text.find("WARNING: ThreadSanitizer") != std::string::npos) {
    return {"ThreadSanitizer reported a race (see " + log + ")", true};
  }
  if (!WIFEXITED(status)) {
    return {"ended by signal " + std::to_string(WTERMSIG(status)) + " (it ends no other way), so not judged",
            mustEndCleanly};
  }
  if (WEXITSTATUS(status) != 0) return {"ended with status " + std::to_string(WEXITSTATUS(status)), mustEndCleanly};
#ifdef VELMO_SOAK_LEAK_CHECKED
  return {"no leaks", false};
#else
  return {"ended cleanly (this build has no leak checker)", false};
#endif
}

// velmo-pipewire's last line of counters for `node`.
std::string lastCounters(const std::string& log, const std::string& node) {
  std::istringstream lines(fileText(log));
  std::string line, last;
  const std::string prefix = "velmo-pipewire: " + node + ": delivered ";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) last = line.substr(prefix.size() - std::string("delivered ").size());
  }
  return last;
}

SessionPlan drawPlan(std::mt19937& rng, bool mayKeep) {
  // ffmpeg raw, H.264, MJPEG, pipewiresrc, the lagging reader, the keeper.
  std::discrete_distribution<int> kinds({3, 2, 2, 3, 1, mayKeep ? 1.0 : 0.0});
  static constexpr ConsumerKind kKinds[] = {ConsumerKind::ffmpegRaw,     ConsumerKind::ffmpegH264,
                                            ConsumerKind::ffmpegMjpeg,   ConsumerKind::gstRaw,
                                            ConsumerKind::laggingReader, ConsumerKind::keeper};
  SessionPlan plan;
  plan.kind = kKinds[kinds(rng)];
  plan.seconds = std::uniform_int_distribution<int>(4, 12)(rng) / 2.0;  // 2 to 6 s
  if (plan.kind != ConsumerKind::keeper && std::uniform_int_distribution<int>(1, 6)(rng) == 1) {
    // Mid-stream: pw-v4l2 and ffmpeg take about a second to start, and end
    // about a second after the planned seconds.
    plan.killAfter = std::uniform_real_distribution<double>(1.5, plan.seconds)(rng);
  }
  return plan;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 30;
  unsigned seed = 1;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-h" || option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "velmo-pipewire-soak: %s needs a value (see --help)\n", option.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    char* rest = nullptr;
    if (option == "--minutes") {
      minutes = std::strtod(value.c_str(), &rest);
      if (*rest != '\0' || !(minutes > 0)) {
        std::fprintf(stderr, "velmo-pipewire-soak: --minutes takes a positive number, not \"%s\"\n", value.c_str());
        return 2;
      }
    } else if (option == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(value.c_str(), &rest, 10));
      if (*rest != '\0' || value.empty()) {
        std::fprintf(stderr, "velmo-pipewire-soak: --seed takes a whole number, not \"%s\"\n", value.c_str());
        return 2;
      }
    } else if (option == "--out") {
      out = value;
    } else {
      std::fprintf(stderr, "velmo-pipewire-soak: unknown option %s (see --help)\n", option.c_str());
      return 2;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "velmo-pipewire-soak: --out DIR is needed (see --help)\n");
    return 2;
  }
  auto say = [](const std::string& line) {
    std::fprintf(stdout, "soak-pipewire: %s\n", line.c_str());
    std::fflush(stdout);
  };
  std::error_code error;
  fs::create_directories(out + "/sessions", error);
  if (error) {
    std::fprintf(stderr, "velmo-pipewire-soak: cannot make %s: %s\n", out.c_str(), error.message().c_str());
    return 2;
  }
  out = fs::absolute(out).string();
  std::string why;
  const std::string base = velmo::test::makePlugInTestHome("velmo-pipewire-soak", VELMO_PLUGIN_BUNDLE_PATH, &why);
  if (base.empty()) {
    std::fprintf(stderr, "velmo-pipewire-soak: %s\n", why.c_str());
    return 2;
  }
  if (const auto missing = velmo::test::PipeWireGraph::missingPrograms(); !missing.empty()) {
    std::fprintf(stderr, "velmo-pipewire-soak: PipeWire cannot run here: %s\n", missing.c_str());
    return 2;
  }
  unsetenv("PIPEWIRE_V4L2_TARGET");
  velmo::test::PipeWireGraph graph(base + "/xdg", out + "/graph.log");
  if (!graph.start(&why)) {
    std::fprintf(stderr, "velmo-pipewire-soak: %s\n", why.c_str());
    return 2;
  }

  std::vector<framelink::Bytes> payloads;
  for (std::uint8_t s = 1; s <= 5; ++s) payloads.push_back(frameOf(s));
  velmo::sender::SenderOptions senderOptions;
  senderOptions.log = [](const std::string&) {};
  senderOptions.payloads = payloads;
  senderOptions.loopPayloads = true;
  senderOptions.framesPerSecond = 60;
  velmo::sender::ReferenceSender sender(senderOptions);
  if (!sender.start(&why)) {
    std::fprintf(stderr, "velmo-pipewire-soak: the sender cannot start: %s\n", why.c_str());
    return 2;
  }

  // The leak checker judges both programs when they end; a small quarantine
  // keeps freed memory from inflating the resident figures.
  const std::string sanitizer = "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16:" +
                                std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "");
  auto extension = std::make_unique<ChildProcess>(std::vector<std::string>{"env", sanitizer, VELMO_EXTENSION_PROGRAM},
                                                  false, out + "/extension.log");
  const std::string pidFile = base + "/velmo-pipewire.pid";
  auto bridge = std::make_unique<ChildProcess>(
      std::vector<std::string>{"sh", "-c", "echo $$ >\"$0\"; exec env \"$1\" \"$2\" --stats-every 60", pidFile,
                               sanitizer, VELMO_PIPEWIRE_PROGRAM},
      false, out + "/velmo-pipewire.log");
  std::vector<SoakNode> nodes = {
      {"extension", "velmo-camera.com.Tavick.RoomDevice", "", kNodeRateExtension},
      {"plug-in", "velmo-camera.com.drexwerk.velmovideo", "", kNodeRatePlugIn},
  };
  if (!findSerials(nodes, out + "/pw-dump.log", 60s)) {
    std::fprintf(stderr,
                 "velmo-pipewire-soak: velmo-pipewire's nodes did not appear in 60 s (see %s/velmo-pipewire.log)\n",
                 out.c_str());
    return 1;
  }
  const pid_t bridgePid = static_cast<pid_t>(std::atol(fileText(pidFile).c_str()));
  say(
      format("%g min, seed %u; nodes %s (serial %s, %d fps) and %s (serial %s, %d fps); velmo-pipewire pid %d; "
             "logs in %s",
             minutes, seed, nodes[0].name.c_str(), nodes[0].serial.c_str(), nodes[0].framesPerSecond,
             nodes[1].name.c_str(), nodes[1].serial.c_str(), nodes[1].framesPerSecond, static_cast<int>(bridgePid),
             out.c_str()));

  const auto start = Clock::now();
  auto minuteNow = [&] { return std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count(); };
  std::vector<MemorySample> samples;
  auto sample = [&](const char* when) {
    const auto s = velmo::soak::sampleMemory(bridgePid, minuteNow());
    if (!s) return false;
    samples.push_back(*s);
    if (when) {
      say(format("velmo-pipewire %s: resident %.1f MiB, private %.1f MiB, %d descriptors", when, s->residentMiB,
                 s->privateMiB, s->descriptors));
    }
    return true;
  };
  sample("at start");

  const velmo::soak::SessionRunner runner({out + "/sessions", payloads, VELMO_V4L2_HOLDING_READER});
  std::mutex recordsLock;
  std::vector<Record> records;  // under recordsLock
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<60>>(minutes));
  std::atomic<bool> abandoned{false};  // velmo-pipewire is gone: nothing left to soak
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 4; ++lane) {
    lanes.emplace_back([&, lane] {
      const std::size_t node = static_cast<std::size_t>(lane / 2);
      const bool second = lane % 2 == 1;
      std::mt19937 rng(seed * 1009u + static_cast<unsigned>(lane));
      int count = 0;
      while (Clock::now() < end && !abandoned.load()) {
        Record record;
        record.minute = minuteNow();
        record.lane = lane;
        record.node = node;
        record.plan = drawPlan(rng, second);
        const std::string tag = format("%s-lane%d-%04d-%s", nodes[node].label.c_str(), lane, ++count,
                                       velmo::soak::describe(record.plan.kind));
        record.result = runner.run(nodes[node], record.plan, tag);
        {
          std::lock_guard guard(recordsLock);
          records.push_back(record);
        }
        if (!record.result.failure.empty()) {
          std::fprintf(stdout, "soak-pipewire: FAILED %s at minute %.2f: %s\n", tag.c_str(), record.minute,
                       record.result.failure.c_str());
          std::fflush(stdout);
        }
        // The second lane idles longer: the node sees one consumer, two, or none.
        const double gap = std::uniform_real_distribution<double>(0, second ? 8 : 2)(rng);
        const auto wake = Clock::now() + std::chrono::milliseconds(static_cast<long long>(gap * 1000));
        while (Clock::now() < std::min(wake, end) && !abandoned.load()) std::this_thread::sleep_for(50ms);
      }
    });
  }

  // Samples every 15 s; a progress line every minute, every 5 in runs over 10 minutes.
  const double reportEvery = minutes > 10 ? 5 : 1;
  double nextReport = reportEvery;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::min<Clock::duration>(15s, end - Clock::now()));
    if (!sample(nullptr)) {
      say("velmo-pipewire is gone (see " + out + "/velmo-pipewire.log); the soak ends");
      abandoned.store(true);
      break;
    }
    if (minuteNow() + 1e-6 >= nextReport && Clock::now() < end) {
      nextReport += reportEvery;
      int sessions[2] = {0, 0}, failed[2] = {0, 0};
      {
        std::lock_guard guard(recordsLock);
        for (const auto& r : records) {
          ++sessions[r.node];
          failed[r.node] += !r.result.failure.empty();
        }
      }
      const auto& s = samples.back();
      say(
          format("%.0f/%g min: extension node %d sessions (%d failed), plug-in node %d sessions (%d failed); "
                 "velmo-pipewire resident %.1f MiB, private %.1f MiB, %d descriptors",
                 s.minute, minutes, sessions[0], failed[0], sessions[1], failed[1], s.residentMiB, s.privateMiB,
                 s.descriptors));
    }
  }
  for (auto& lane : lanes) lane.join();
  say(format("the last consumer ended at minute %.2f", minuteNow()));
  // The nodes stop their cameras once their last link goes.
  std::this_thread::sleep_for(10s);
  const bool bridgeAlive = sample("after the last consumer");

  // Both end on SIGTERM; the leak checker may take a while over a big heap.
  bridge->stop(std::chrono::milliseconds(120000));
  Verdict bridgeVerdict = leakVerdict(out + "/velmo-pipewire.log", bridge->exitStatus(), true);
  if (!bridgeAlive) bridgeVerdict = {"velmo-pipewire died during the soak (see " + out + "/velmo-pipewire.log)", true};
  extension->stop(std::chrono::milliseconds(120000));
  const Verdict extensionVerdict = leakVerdict(out + "/extension.log", extension->exitStatus(), false);
  sender.stop();
  graph.stop();

  // The report.
  std::ofstream table(out + "/sessions.txt");
  table << "minute lane node kind seconds killed-after frames expected rate live cards foreign verdict\n";
  bool failed = false;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const auto& node = nodes[n];
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, int> runs, killed, failures;
    int total = 0, totalFailed = 0;
    std::vector<std::string> failureLines;
    for (const auto& r : records) {
      if (r.node != n) continue;
      const std::string kind = velmo::soak::describe(r.plan.kind);
      ++total;
      ++runs[kind];
      killed[kind] += r.result.killed;
      if (r.result.judged) rates[kind].push_back(r.result.rate);
      const bool bad = !r.result.failure.empty();
      failures[kind] += bad;
      totalFailed += bad;
      const std::string line =
          format("%7.2f %d %-9s %-15s %4.1f %5s %4d %4.0f %5.1f %4d %3d %3d ", r.minute, r.lane, node.label.c_str(),
                 kind.c_str(), r.plan.seconds, r.result.killed ? format("%.1f", *r.plan.killAfter).c_str() : "-",
                 r.result.frames, r.plan.seconds * node.framesPerSecond, r.result.rate, r.result.live, r.result.cards,
                 r.result.foreign) +
          (bad               ? "FAILED: " + r.result.failure
           : r.result.judged ? "ok"
                             : "not judged");
      table << line << "\n";
      if (bad) failureLines.push_back(line);
    }
    failed = failed || totalFailed > 0;
    say(format("%s node (%s, %d fps): %d sessions, %d failed", node.label.c_str(), node.name.c_str(),
               node.framesPerSecond, total, totalFailed));
    for (const auto& [kind, count] : runs) {
      const auto& r = rates[kind];
      if (r.empty()) {
        say(format("  %-15s %3d sessions, %2d killed mid-stream, %d failed (not judged by their rate)", kind.c_str(),
                   count, killed[kind], failures[kind]));
        continue;
      }
      say(
          format("  %-15s %3d sessions, %2d killed mid-stream, %d failed; frames/s of the judged ones: "
                 "min %.1f, median %.1f, max %.1f (expected %d)",
                 kind.c_str(), count, killed[kind], failures[kind], *std::min_element(r.begin(), r.end()), median(r),
                 *std::max_element(r.begin(), r.end()), node.framesPerSecond));
    }
    for (const auto& line : failureLines) say("  " + line);
    const std::string counters = lastCounters(out + "/velmo-pipewire.log", node.name);
    if (!counters.empty()) say("  node's counters: " + counters);
  }

  const double warmUp = std::min(5.0, minutes / 4);
  std::optional<MemorySample> atWarmUp, idle;
  if (!samples.empty()) {
    for (const auto& s : samples) {
      if (s.minute >= warmUp) {
        atWarmUp = s;
        break;
      }
    }
    if (bridgeAlive) idle = samples.back();
  }
  std::string memoryLine = "velmo-pipewire's memory (MiB): resident";
  double printedUpTo = -reportEvery;
  for (const auto& s : samples) {
    if (s.minute >= printedUpTo + reportEvery - 0.01 || &s == &samples.back()) {
      memoryLine += format(" %.1f (private %.1f) at %.1f min,", s.residentMiB, s.privateMiB, s.minute);
      printedUpTo = s.minute;
    }
  }
  memoryLine.pop_back();
  say(memoryLine);
  if (atWarmUp && idle && samples.size() >= 2) {
    const double residentTrend = velmo::soak::trendPerMinute(samples, warmUp, &MemorySample::residentMiB);
    const double privateTrend = velmo::soak::trendPerMinute(samples, warmUp, &MemorySample::privateMiB);
    double privatePeak = 0;
    for (const auto& s : samples) {
      if (s.minute >= warmUp) privatePeak = std::max(privatePeak, s.privateMiB);
    }
    const double privateRise = privatePeak - atWarmUp->privateMiB;
    const double idleRise = idle->residentMiB - atWarmUp->residentMiB;
    say(
        format("velmo-pipewire's memory: resident %.1f at start, %.1f after the warm-up (minute %.1f), %.1f after "
               "the last consumer; private %.1f, %.1f, %.1f; descriptors %d, %d, %d",
               samples.front().residentMiB, atWarmUp->residentMiB, atWarmUp->minute, idle->residentMiB,
               samples.front().privateMiB, atWarmUp->privateMiB, idle->privateMiB, samples.front().descriptors,
               atWarmUp->descriptors, idle->descriptors));
    say(
        format("velmo-pipewire's trend after the warm-up: resident %+.2f MiB/min, private %+.2f MiB/min "
               "(bound %.1f), private at most %+.1f MiB over its level (bound %.0f), resident after the last "
               "consumer %+.1f MiB (bound %.0f)",
               residentTrend, privateTrend, kPrivateTrendBound, privateRise, kPrivateRiseBound, idleRise,
               kIdleResidentRiseBound));
    // Over a short span the slope is the end of the warm-up more than a trend.
    const bool trendJudged = samples.back().minute - warmUp >= kTrendSpanMinutes;
    if (!trendJudged) {
      say(format("velmo-pipewire's private trend not judged: under %.0f minutes after the warm-up", kTrendSpanMinutes));
    }
    if ((trendJudged && privateTrend > kPrivateTrendBound) || privateRise > kPrivateRiseBound ||
        idleRise > kIdleResidentRiseBound) {
      say("velmo-pipewire's memory grew beyond its bound");
      failed = true;
    }
    if (idle->descriptors > atWarmUp->descriptors + 8) {
      say("velmo-pipewire kept descriptors open");
      failed = true;
    }
  } else {
    say("velmo-pipewire's memory could not be judged (too few samples, or the process died)");
    failed = true;
  }
  say("sanitizers, velmo-pipewire: " + bridgeVerdict.text);
  say("sanitizers, the camera extension's program: " + extensionVerdict.text);
  failed = failed || bridgeVerdict.bad || extensionVerdict.bad;
  say(std::string(failed ? "FAILED" : "passed") + "; every session is in " + out + "/sessions.txt");
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return failed ? 1 : 0;
}
