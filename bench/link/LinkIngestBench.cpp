// Link ingest: the reference sender pushes 1,843,200-byte frames as fast as
// the socket takes them. Measures the frames per second that the extension's
// and the plug-in's link clients receive and queue, against a plain blocking
// reader of the same stream into one reused page-aligned buffer, in the same run. The
// plug-in client writes its log lines to standard error as it does inside a
// camera-using process; the benchmark sends standard error to /dev/null.
//
// Then, with the sender in a child process at 60 frames per second (so that
// its work is not counted), the CPU time (user and system) this process
// spends per frame in each link client against the plain reader.
//
//   bench_link_ingest [--seconds N] [--rounds N] [--cpu-seconds N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Measure.h"
#include "bench/support/PlainLinkReader.h"
#include "extension/link/NetworkLayer.h"
#include "framelink/FrameLink.h"
#include "plugin/link/CDrexVDriverInterface.h"
#include "tools/velmo-sender/ReferenceSender.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  double seconds = 1.5;
  int rounds = 9;
  double cpuSeconds = 3;
  int cpuRounds = 3;
  std::string cpuClient;  // empty: all three
};

constexpr double kPacedRate = 60;

// A client that does only what the protocol needs: the ceiling for any
// client on this machine.
double plainReaderFramesPerSecond(double seconds) {
  velmo::bench::PlainLinkReader reader("bench_link_ingest");
  long frames = 0;
  Clock::time_point start;
  while (reader.readPayload()) {
    if (frames++ == 0) start = Clock::now();  // time from the first frame, as for the link client
    if (Clock::now() - start >= std::chrono::duration<double>(seconds)) break;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return (frames - 1) / elapsed;
}

// A link client: how to start and stop it, take one payload off its queue,
// and how many payloads it has queued so far (its log lines are rate-limited,
// so they do not count them).
struct ClientUnderTest {
  std::function<void()> start;
  std::function<void()> stop;
  std::function<bool()> dequeueOne;
  std::function<std::uint64_t()> payloadsQueued;
};

// What a run of a client measured: payloads queued, wall and CPU seconds.
struct Run {
  double payloads = 0;
  double elapsed = 0;
  double cpu = 0;
};

// Runs `client` for `seconds` after its first payload (and `warmUp` more)
// while a consumer takes payloads off its queue every `takeEvery`, as a pump
// would, without spinning on a core the socket threads need.
Run runClient(const char* name, const ClientUnderTest& client, double seconds, std::chrono::microseconds takeEvery,
              double warmUp = 0) {
  std::atomic<bool> consuming{true};
  std::thread consumer([&] {
    while (consuming) {
      while (client.dequeueOne()) {
      }
      std::this_thread::sleep_for(takeEvery);
    }
  });
  client.start();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (client.payloadsQueued() == 0) {
    if (Clock::now() > deadline) {
      std::printf("bench_link_ingest: %s received no frame\n", name);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
  const auto start = Clock::now();
  const double cpuStart = velmo::bench::cpuSeconds();
  const std::uint64_t first = client.payloadsQueued();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Run run;
  run.payloads = static_cast<double>(client.payloadsQueued() - first);
  run.cpu = velmo::bench::cpuSeconds() - cpuStart;
  run.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  client.stop();
  consuming = false;
  consumer.join();
  return run;
}

template <class Measure>
auto withNetworkLayer(Measure measure) {
  auto link = NetworkLayer::make();
  return measure("NetworkLayer", ClientUnderTest{[&] { link->startConnect(); }, [&] { link->stopConnect(); },
                                                 [&] { return link->dataqueue.dequeue().has_value(); },
                                                 [&] { return link->payloadsQueued(); }});
}

template <class Measure>
auto withPlugIn(Measure measure) {
  auto link = CDrexVDriverInterface::init();
  link->ownerAppName.store(std::make_shared<const std::string>("Zoom"));
  return measure("CDrexVDriverInterface", ClientUnderTest{[&] {
                                                            link->setIsInterfaceUp(true);
                                                            link->startSocket();
                                                          },
                                                          [&] {
                                                            link->setIsInterfaceUp(false);
                                                            link->stopSocket();
                                                          },
                                                          [&] { return link->mDataQueueObj.dequeue() != nullptr; },
                                                          [&] { return link->payloadsQueued(); }});
}

double networkLayerFramesPerSecond(double seconds) {
  return withNetworkLayer([&](const char* name, const ClientUnderTest& client) {
    const Run run = runClient(name, client, seconds, std::chrono::microseconds(500));
    return run.payloads / run.elapsed;
  });
}

double plugInFramesPerSecond(double seconds) {
  return withPlugIn([&](const char* name, const ClientUnderTest& client) {
    const Run run = runClient(name, client, seconds, std::chrono::microseconds(500));
    return run.payloads / run.elapsed;
  });
}

// CPU seconds per frame of a client at the paced rate, its queue taken at
// the extension's 60 Hz tick.
double cpuPerFrame(const char* name, const ClientUnderTest& client, double seconds) {
  const Run run = runClient(name, client, seconds, std::chrono::microseconds(16667), 0.5);
  return run.payloads > 0 ? run.cpu / run.payloads : 0;
}

double plainReaderCpuPerFrame(double seconds) {
  velmo::bench::PlainLinkReader reader("bench_link_ingest");
  const auto warmUpEnd = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < warmUpEnd && reader.readPayload()) {
  }
  const double cpuStart = velmo::bench::cpuSeconds();
  const auto start = Clock::now();
  long frames = 0;
  while (Clock::now() - start < std::chrono::duration<double>(seconds) && reader.readPayload()) ++frames;
  return frames > 0 ? (velmo::bench::cpuSeconds() - cpuStart) / static_cast<double>(frames) : 0;
}

// The sender of the paced measurement, in a process of its own: this
// program run again with --paced-sender. Ended by SIGTERM.
int pacedSenderMain() {
  velmo::sender::SenderOptions options;
  options.framesPerSecond = kPacedRate;
  options.log = [](const std::string&) {};
  velmo::sender::ReferenceSender sender(options);
  std::string error;
  if (!sender.start(&error)) {
    std::fprintf(stderr, "bench_link_ingest: cannot start the paced sender: %s\n", error.c_str());
    return 1;
  }
  for (;;) pause();
}

bool senderListening() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(framelink::kPort);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

pid_t startPacedSender() {
  char self[] = "/proc/self/exe";
  char flag[] = "--paced-sender";
  char* arguments[] = {self, flag, nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self, nullptr, nullptr, arguments, environ) != 0) return 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!senderListening()) {
    if (Clock::now() > deadline) {
      ::kill(child, SIGTERM);
      ::waitpid(child, nullptr, 0);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--paced-sender") return pacedSenderMain();
    if ((arg == "--seconds" || arg == "--rounds" || arg == "--cpu-seconds" || arg == "--cpu-client" ||
         arg == "--cpu-rounds") &&
        i + 1 < argc) {
      if (arg == "--cpu-rounds") {
        settings.cpuRounds = std::atoi(argv[++i]);
      } else if (arg == "--cpu-client") {
        settings.cpuClient = argv[++i];
        if (settings.cpuClient != "plain" && settings.cpuClient != "extension" && settings.cpuClient != "plugin") {
          std::fprintf(stderr, "bench_link_ingest: --cpu-client takes plain, extension or plugin\n");
          return 2;
        }
      } else if (arg == "--seconds") {
        settings.seconds = std::atof(argv[++i]);
      } else if (arg == "--rounds") {
        settings.rounds = std::atoi(argv[++i]);
      } else {
        settings.cpuSeconds = std::atof(argv[++i]);
      }
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: bench_link_ingest [--seconds N] [--rounds N] [--cpu-seconds N] [--cpu-rounds N]\n"
          "                         [--cpu-client plain|extension|plugin]\n"
          "Sends 1,843,200-byte frames as fast as possible from the reference sender on 127.0.0.1:8001\n"
          "and prints the frames per second each link client receives and queues, the\n"
          "rate of a plain socket reader (into a page-aligned buffer) of the same stream measured between them in each "
          "round, and the\n"
          "median of the rounds' ratios (default 9 rounds of 1.5 s per reader). Then, with the sender\n"
          "in a child process at 60 frames per second, the CPU time per frame of each client against\n"
          "the plain reader (default 3 rounds of 3 s each; --cpu-client measures only that one, e.g. under strace;\n"
          "--rounds 0 skips the ingest).\n");
      return 0;
    } else {
      std::fprintf(stderr, "bench_link_ingest: unknown argument %s (see --help)\n", arg.c_str());
      return 2;
    }
  }

  velmo::sender::SenderOptions options;
  options.framesPerSecond = 0;
  options.log = [](const std::string&) {};
  velmo::sender::ReferenceSender sender(options);
  std::string error;
  if (settings.rounds > 0 && !sender.start(&error)) {
    std::fprintf(stderr, "bench_link_ingest: cannot start the reference sender: %s\n", error.c_str());
    return 1;
  }

  if (!std::freopen("/dev/null", "w", stderr)) {
    std::printf("bench_link_ingest: cannot send standard error to /dev/null\n");
    return 1;
  }
  // The sender's own pace drifts from second to second on a shared machine,
  // so each round measures the plain reader between the two clients and the
  // summary takes the median of the rounds' ratios, next to the best rates.
  std::vector<double> linkRatios, plugInRatios;
  double bestLink = 0, bestPlugIn = 0, bestPlain = 0;
  for (int round = 1; round <= settings.rounds; ++round) {
    const double link = networkLayerFramesPerSecond(settings.seconds);
    const double plain = plainReaderFramesPerSecond(settings.seconds);
    const double plugIn = plugInFramesPerSecond(settings.seconds);
    std::printf(
        "round %d/%d: NetworkLayer %.0f frames/s, plain reader %.0f frames/s, CDrexVDriverInterface %.0f frames/s\n",
        round, settings.rounds, link, plain, plugIn);
    std::fflush(stdout);
    linkRatios.push_back(link / plain);
    plugInRatios.push_back(plugIn / plain);
    bestLink = std::max(bestLink, link);
    bestPlugIn = std::max(bestPlugIn, plugIn);
    bestPlain = std::max(bestPlain, plain);
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  };
  if (settings.rounds > 0) {
    std::printf("link ingest, 1,843,200-byte frames, %d rounds of %.1f s:\n", settings.rounds, settings.seconds);
    std::printf("  plain reader           best %6.0f frames/s (%.2f GB/s, page-aligned buffer)\n", bestPlain,
                bestPlain * framelink::kFrameBytes / 1e9);
    std::printf(
        "  NetworkLayer           best %6.0f frames/s, ratio to the plain reader: median %.3f, of bests %.3f"
        " (goal >= 0.95)\n",
        bestLink, median(linkRatios), bestLink / bestPlain);
    std::printf(
        "  CDrexVDriverInterface  best %6.0f frames/s, ratio to the plain reader: median %.3f, of bests %.3f"
        " (goal >= 0.95)\n",
        bestPlugIn, median(plugInRatios), bestPlugIn / bestPlain);
  }
  std::fflush(stdout);
  sender.stop();
  if (settings.cpuSeconds <= 0 || settings.cpuRounds <= 0) return 0;

  const pid_t child = startPacedSender();
  if (child == 0) {
    std::printf("bench_link_ingest: the paced sender did not start\n");
    return 1;
  }
  // Interleaved rounds, each client after the plain reader, for the same
  // reason as above; the summary takes the median of the rounds' ratios.
  auto wanted = [&](const char* client) { return settings.cpuClient.empty() || settings.cpuClient == client; };
  std::vector<double> plainCpu, linkCpu, plugInCpu, linkCpuRatios, plugInCpuRatios;
  for (int round = 1; round <= settings.cpuRounds; ++round) {
    const double plain = wanted("plain") ? plainReaderCpuPerFrame(settings.cpuSeconds) : 0;
    const double link = wanted("extension") ? withNetworkLayer([&](const char* name, const ClientUnderTest& c) {
      return cpuPerFrame(name, c, settings.cpuSeconds);
    })
                                            : 0;
    const double plugIn = wanted("plugin") ? withPlugIn([&](const char* name, const ClientUnderTest& c) {
      return cpuPerFrame(name, c, settings.cpuSeconds);
    })
                                           : 0;
    std::printf(
        "cpu round %d/%d: plain reader %.1f us, NetworkLayer %.1f us, CDrexVDriverInterface %.1f us per frame\n", round,
        settings.cpuRounds, plain * 1e6, link * 1e6, plugIn * 1e6);
    std::fflush(stdout);
    plainCpu.push_back(plain);
    linkCpu.push_back(link);
    plugInCpu.push_back(plugIn);
    if (plain > 0) {
      linkCpuRatios.push_back(link / plain);
      plugInCpuRatios.push_back(plugIn / plain);
    }
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::printf(
      "CPU per frame at %.0f frames/s, %d rounds of %.1f s each (user + system of this process; the sender\n"
      "is a child), medians:\n",
      kPacedRate, settings.cpuRounds, settings.cpuSeconds);
  std::printf("  plain reader           %6.1f us (page-aligned buffer)\n", median(plainCpu) * 1e6);
  std::printf("  NetworkLayer           %6.1f us, ratio to the plain reader: median %.2f (goal <= 1.3)\n",
              median(linkCpu) * 1e6, linkCpuRatios.empty() ? 0 : median(linkCpuRatios));
  std::printf("  CDrexVDriverInterface  %6.1f us, ratio to the plain reader: median %.2f\n", median(plugInCpu) * 1e6,
              plugInCpuRatios.empty() ? 0 : median(plugInCpuRatios));
  return 0;
}
