// Sessions of real consumers on velmo-pipewire's nodes, one after another,
// as applications open and close a camera all day: for each node (the
// extension's camera and the plug-in's), N sessions of ffmpeg reading the
// node as a V4L2 device through pw-v4l2, then N of GStreamer's pipewiresrc,
// each recording S seconds of the reference sender's stamped pattern into a
// pipe read here. Per session it prints the frames and their rate, the time
// to the first frame, the latency from the sender's stamp to the frame's
// arrival here (median, 95th percentile, maximum), and the node's own
// counts over the session: pictures dropped for want of a free buffer,
// zero-copy and copied frames, buffer sets and renegotiations, and the busy
// counts the node mended (given back below zero, left held, taken back).
// Beside them, the baseline: the same ffmpeg fed the camera's frames
// through a plain pipe by a direct camera-service client.
// Needs a running PipeWire daemon and session manager (bench/pipewire/
// run-pipewire-benchmark --sessions starts private ones) and port 8001 free.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/extension/BenchSupport.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"
#include "tools/camera-client/CameraConnection.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/camera-client/PixelBufferLock.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace {

using namespace std::chrono_literals;
using velmo::bench::die;
using velmo::test::ChildProcess;
const char* const kProgram = "bench_pipewire_sessions";
constexpr std::size_t kFrameBytes = velmo::bench::kFrameBytes;

struct Node {
  std::string label;
  std::string name;
  int framesPerSecond;
};
const Node kExtension{"the extension's camera", "velmo-camera.com.Tavick.RoomDevice", 60};
const Node kPlugIn{"the plug-in's camera", "velmo-camera.com.drexwerk.velmovideo", 30};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The node's counts as velmo-pipewire last printed them (--stats-every),
// by label: "no free buffer", "zero-copy", ...
using Counts = std::map<std::string, long long>;

Counts lastCounts(const std::string& log, const std::string& node) {
  Counts counts;
  std::istringstream lines(log);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (line.find(node + ": delivered ") != std::string::npos) last = line;
  }
  for (const char* label : {"delivered", "zero-copy", "copied", "buffer sets", "buffer renegotiations",
                            "no free buffer", "buffers given back below zero", "left held", "taken back"}) {
    const std::string key = std::string(label) + " ";
    const std::size_t at = last.find(key);
    if (at != std::string::npos) counts[label] = std::atoll(last.c_str() + at + key.size());
  }
  return counts;
}

std::string nodeSerial(const std::string& node, const std::string& logs) {
  ChildProcess dump({"pw-dump", "Node"}, true, logs + "/pw-dump.log");
  const auto objects = nlohmann::json::parse(dump.readAll(10s), nullptr, false);
  if (!objects.is_array()) return "";
  for (const auto& object : objects) {
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.is_object() && props.value("node.name", "") == node && props.contains("object.serial")) {
      return std::to_string(props["object.serial"].get<long long>());
    }
  }
  return "";
}

// What one session's consumer showed: its frames' arrival, stamped.
struct Session {
  int frames = 0;
  int stamped = 0;
  int repeated = 0;  // a frame the consumer had already shown
  // Frames of the camera not shown between two shown: the sender's frames
  // skipped beyond the camera's own step (the plug-in's camera shows every
  // second of the sender's 60 frames per second).
  int missed = 0;
  double firstFrameMillis = -1;
  double spanSeconds = 0;  // first to last frame
  std::vector<double> latencyMillis;
  Counts node;  // the node's counts over the session
};

// Reads a consumer's frames from its standard output until it ends.
void readFrames(ChildProcess& consumer, velmo::bench::Clock::time_point started, std::chrono::seconds limit,
                std::uint32_t step, Session* session) {
  std::vector<std::uint8_t> frame(kFrameBytes);
  std::optional<velmo::bench::Clock::time_point> first;
  velmo::bench::Clock::time_point last{};
  std::optional<std::uint32_t> previous, firstCounter;
  const auto end = velmo::bench::Clock::now() + limit;
  while (velmo::bench::Clock::now() < end) {
    if (!consumer.readExactly(frame.data(), frame.size(), 1000ms)) {
      if (!consumer.running()) break;
      continue;
    }
    const std::uint64_t arrival = velmo::camera::FrameStamp::monotonicNanos();
    last = velmo::bench::Clock::now();
    if (!first) {
      first = last;
      session->firstFrameMillis = std::chrono::duration<double, std::milli>(last - started).count();
    }
    ++session->frames;
    const auto stamp = velmo::camera::FrameStamp::decode2vuy(frame);
    if (!stamp) continue;
    ++session->stamped;
    if (previous && stamp->frameCounter == *previous) ++session->repeated;
    if (!firstCounter) firstCounter = stamp->frameCounter;
    previous = stamp->frameCounter;
    if (arrival >= stamp->sendTimeNanos) {
      session->latencyMillis.push_back(static_cast<double>(arrival - stamp->sendTimeNanos) / 1e6);
    }
  }
  if (first) session->spanSeconds = std::chrono::duration<double>(last - *first).count();
  if (firstCounter && *previous >= *firstCounter) {
    const int expected = static_cast<int>((*previous - *firstCounter) / step) + 1;
    session->missed = std::max(0, expected - (session->stamped - session->repeated));
  }
}

Counts difference(const Counts& after, const Counts& before) {
  Counts d;
  for (const auto& [label, value] : after) d[label] = value - (before.count(label) ? before.at(label) : 0);
  return d;
}

void printHeader() {
  std::printf("  %-7s %6s %6s %6s %8s %8s %8s %8s %7s %9s %7s %5s %5s %6s %5s %5s\n", "session", "frames", "missed",
              "fps", "first", "median", "p95", "max", "no-free", "zero-copy", "copied", "sets", "reneg", "below0",
              "left", "taken");
  std::printf("  %-7s %6s %6s %6s %8s %8s %8s %8s\n", "", "", "", "", "ms", "ms", "ms", "ms");
}

void printRow(const std::string& name, const Session& s) {
  const double fps = s.spanSeconds > 0 ? (s.frames - 1) / s.spanSeconds : 0;
  auto count = [&](const char* label) { return s.node.count(label) ? s.node.at(label) : -1; };
  const auto& l = s.latencyMillis;
  std::printf("  %-7s %6d %6d %6.1f %8.0f %8.1f %8.1f %8.1f %7lld %9lld %7lld %5lld %5lld %6lld %5lld %5lld%s\n",
              name.c_str(), s.frames, s.missed, fps, s.firstFrameMillis, velmo::bench::median(l),
              velmo::bench::quantile(l, 0.95), l.empty() ? 0.0 : *std::max_element(l.begin(), l.end()),
              count("no free buffer"), count("zero-copy"), count("copied"), count("buffer sets"),
              count("buffer renegotiations"), count("buffers given back below zero"), count("left held"),
              count("taken back"), s.repeated ? (" (" + std::to_string(s.repeated) + " repeated)").c_str() : "");
}

void printSummary(const std::vector<Session>& sessions) {
  std::vector<double> medians, maxima, rates;
  long long noFree = 0;
  for (const auto& s : sessions) {
    if (!s.latencyMillis.empty()) {
      medians.push_back(velmo::bench::median(s.latencyMillis));
      maxima.push_back(*std::max_element(s.latencyMillis.begin(), s.latencyMillis.end()));
    }
    rates.push_back(s.spanSeconds > 0 ? (s.frames - 1) / s.spanSeconds : 0);
    noFree += s.node.count("no free buffer") ? s.node.at("no free buffer") : 0;
  }
  if (rates.empty()) return;
  std::printf(
      "  over %zu sessions: %.1f to %.1f fps; median latency %.1f to %.1f ms; max latency up to %.1f ms; "
      "%lld pictures without a free buffer\n",
      sessions.size(), *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()),
      medians.empty() ? 0.0 : *std::min_element(medians.begin(), medians.end()),
      medians.empty() ? 0.0 : *std::max_element(medians.begin(), medians.end()),
      maxima.empty() ? 0.0 : *std::max_element(maxima.begin(), maxima.end()), noFree);
}

// The baseline: a direct camera-service client writes the extension
// camera's frames into ffmpeg through a plain pipe (a FIFO), and ffmpeg
// writes them on, as in the sessions, to a pipe read here.
Session plainPipe(const std::string& logs, int seconds) {
  const std::string fifo = logs + "/frames.fifo";
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0600) != 0) die(kProgram, "cannot make a FIFO in " + logs);
  const auto started = velmo::bench::Clock::now();
  ChildProcess ffmpeg({"ffmpeg",  "-hide_banner",          "-loglevel", "error",      "-f", "rawvideo", "-pix_fmt",
                       "uyvy422", "-video_size",           "1280x720",  "-framerate", "60", "-i",       fifo,
                       "-t",      std::to_string(seconds), "-c:v",      "copy",       "-f", "rawvideo", "-"},
                      true, logs + "/ffmpeg-pipe.log");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) return;
    velmo::camera::CameraAddress address;
    std::string error, why;
    auto connection = velmo::camera::CameraConnection::open(address, &error);
    if (!connection || !connection->findCamera(&why) || !connection->startStream(&why)) {
      std::fprintf(stderr, "%s: the direct client cannot stream: %s%s\n", kProgram, error.c_str(), why.c_str());
      ::close(out);
      return;
    }
    while (!done.load()) {
      CameraServiceSample sample;
      if (connection->nextSample(100ms, &sample, &why) != velmo::camera::CameraConnection::Wait::sample) continue;
      if (sample.mediaSubtype != kCVPixelFormatType_422YpCbCr8 || sample.bytesPerRow != 2560) continue;
      velmo::camera::PixelBufferLock lock(sample.pixelBuffer.get());
      const auto bytes = lock.bytes();
      std::size_t written = 0;
      while (written < kFrameBytes) {
        const ssize_t n = ::write(out, bytes.data() + written, kFrameBytes - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      if (written < kFrameBytes) break;  // ffmpeg has had its seconds
    }
    ::close(out);
  });
  Session session;
  readFrames(ffmpeg, started, std::chrono::seconds(seconds + 20), 1, &session);
  done.store(true);
  writer.join();
  return session;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 10, seconds = 3;
  double gap = 1.0;
  std::vector<Node> nodes = {kExtension, kPlugIn};
  bool v4l2 = true, pipewiresrc = true, baseline = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(kProgram, arg + " needs a value (see --help)");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::printf(
          "usage: %s [--sessions N] [--seconds S] [--gap G] [--node extension|plugin] [--consumer v4l2|pipewiresrc]\n"
          "          [--no-baseline]\n"
          "Runs the extension program and velmo-pipewire (both cameras) as children against the embedded\n"
          "reference sender (stamped pattern, 60 fps), then on each node N sessions (default 10) of ffmpeg\n"
          "through pw-v4l2 and N of GStreamer's pipewiresrc, one after another G seconds apart (default 1),\n"
          "each recording S seconds (default 3). Prints each session's frames, rate, latency from the\n"
          "sender's stamp and the node's buffer counts, and the latency through a plain pipe into the\n"
          "same ffmpeg. Needs a PipeWire daemon and session manager (bench/pipewire/\n"
          "run-pipewire-benchmark --sessions starts private ones), pw-v4l2, ffmpeg and gst-launch-1.0.\n",
          kProgram);
      return 0;
    }
    if (arg == "--sessions") {
      sessions = std::atoi(value().c_str());
    } else if (arg == "--seconds") {
      seconds = std::atoi(value().c_str());
    } else if (arg == "--gap") {
      gap = std::atof(value().c_str());
    } else if (arg == "--node") {
      const std::string which = value();
      if (which != "extension" && which != "plugin") die(kProgram, "--node takes extension or plugin");
      nodes = {which == "extension" ? kExtension : kPlugIn};
    } else if (arg == "--consumer") {
      const std::string which = value();
      if (which != "v4l2" && which != "pipewiresrc") die(kProgram, "--consumer takes v4l2 or pipewiresrc");
      v4l2 = which == "v4l2";
      pipewiresrc = !v4l2;
    } else if (arg == "--no-baseline") {
      baseline = false;
    } else {
      die(kProgram, "unknown argument \"" + arg + "\" (see --help)");
    }
  }
  if (sessions <= 0 || seconds <= 0 || gap < 0) die(kProgram, "--sessions and --seconds need numbers above 0");
  if (!std::getenv("XDG_RUNTIME_DIR")) die(kProgram, "XDG_RUNTIME_DIR is not set: where is PipeWire?");
  // The baseline's writer meets a closed pipe when ffmpeg has had its seconds.
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  velmo::bench::RuntimeDirectory runtime;  // a private VELMO_PLATFORM_RUNTIME_DIR
  const std::string logs = runtime.path();
  // The plug-in as a user installs it, in a plug-ins folder of its own.
  const std::string plugIns = logs + "/PlugIns";
  std::filesystem::create_directories(plugIns);
  std::filesystem::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, plugIns + "/com.drexwerk.velmovideo.plugin");
  ::setenv("VELMO_PLATFORM_PLUGINS_DIR", plugIns.c_str(), 1);

  velmo::sender::SenderOptions options;
  options.log = [](const std::string&) {};
  velmo::sender::ReferenceSender sender(options);
  std::string error;
  if (!sender.start(&error)) die(kProgram, error);

  ChildProcess extension({VELMO_EXTENSION_PROGRAM}, false, logs + "/extension.log");
  const std::string toolLog = logs + "/velmo-pipewire.log";
  ChildProcess tool({VELMO_PIPEWIRE_PROGRAM, "--stats-every", "0.2"}, false, toolLog);
  for (int i = 0; i < 300; ++i) {
    const std::string said = readFile(toolLog);
    if (said.find("as PipeWire node \"" + kExtension.name) != std::string::npos &&
        said.find("as PipeWire node \"" + kPlugIn.name) != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  for (const auto& node : nodes) {
    if (readFile(toolLog).find("as PipeWire node \"" + node.name) == std::string::npos) {
      die(kProgram, "velmo-pipewire did not publish " + node.name + "; its log is in " + logs);
    }
  }
  std::printf(
      "velmo-pipewire's nodes, %d sessions of %d s each, %.1f s apart, the reference sender's stamped "
      "pattern at 60 fps\n",
      sessions, seconds, gap);

  if (baseline) {
    std::printf("\nbaseline: a direct camera client -> a plain pipe -> ffmpeg -> here (the extension's camera, %d s)\n",
                3 * seconds);
    printHeader();
    const Session plain = plainPipe(logs, 3 * seconds);
    printRow("pipe", plain);
    if (plain.frames == 0) std::printf("  (no frames: see %s/ffmpeg-pipe.log)\n", logs.c_str());
  }

  for (const auto& node : nodes) {
    const std::string serial = nodeSerial(node.name, logs);
    if (serial.empty()) die(kProgram, "no object.serial for " + node.name);
    struct Consumer {
      std::string label;
      std::vector<std::string> argv;
    };
    std::vector<Consumer> consumers;
    if (v4l2) {
      consumers.push_back({"ffmpeg through pw-v4l2",
                           {"env",
                            "PIPEWIRE_V4L2_TARGET=" + serial,
                            "pw-v4l2",
                            "ffmpeg",
                            "-hide_banner",
                            "-loglevel",
                            "error",
                            "-f",
                            "v4l2",
                            "-input_format",
                            "uyvy422",
                            "-video_size",
                            "1280x720",
                            "-i",
                            "/dev/video0",
                            "-t",
                            std::to_string(seconds),
                            "-c:v",
                            "copy",
                            "-f",
                            "rawvideo",
                            "-"}});
    }
    if (pipewiresrc) {
      consumers.push_back({"GStreamer's pipewiresrc",
                           {"gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + node.name,
                            "num-buffers=" + std::to_string(seconds * node.framesPerSecond), "!",
                            "video/x-raw,format=UYVY,width=1280,height=720", "!", "fdsink", "fd=1"}});
    }
    for (const auto& consumer : consumers) {
      std::printf("\n%s (%s, %d fps), %s\n", node.label.c_str(), node.name.c_str(), node.framesPerSecond,
                  consumer.label.c_str());
      printHeader();
      std::vector<Session> done;
      for (int i = 1; i <= sessions; ++i) {
        const Counts before = lastCounts(readFile(toolLog), node.name);
        Session session;
        {
          const auto started = velmo::bench::Clock::now();
          ChildProcess child(consumer.argv, true, logs + "/consumer.log");
          readFrames(child, started, std::chrono::seconds(seconds + 20),
                     static_cast<std::uint32_t>(60 / node.framesPerSecond), &session);
        }
        std::this_thread::sleep_for(400ms);  // a stats line after the session's end
        session.node = difference(lastCounts(readFile(toolLog), node.name), before);
        printRow(std::to_string(i), session);
        std::fflush(stdout);
        done.push_back(std::move(session));
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, gap - 0.4)));
      }
      printSummary(done);
    }
  }
  tool.stop();
  sender.stop();
  return 0;
}
