// Link ingest: the reference sender pushes 1,843,200-byte frames as fast as
// the socket takes them. Measures the frames per second that the extension's
// and the plug-in's link clients receive and queue, against a plain blocking
// reader of the same stream into one reused buffer, in the same run. The
// plug-in client writes its log lines to standard error as it does inside a
// camera-using process; the benchmark sends standard error to /dev/null.
//
//   bench_link_ingest [--seconds N] [--rounds N]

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

#include "bench/support/PlainLinkReader.h"
#include "extension/link/NetworkLayer.h"
#include "plugin/link/CDrexVDriverInterface.h"
#include "framelink/FrameLink.h"
#include "platform/os/log.h"
#include "tools/velmo-sender/ReferenceSender.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  double seconds = 1.5;
  int rounds = 9;
};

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

// Frames per second a link client receives and queues, counted by the line it
// logs for each queued payload, while a consumer takes payloads off its queue
// every half millisecond, as a pump would, without spinning on a core the
// socket threads need.
struct ClientUnderTest {
  std::string payloadLine;
  std::function<void()> start;
  std::function<void()> stop;
  std::function<bool()> dequeueOne;
};

double framesPerSecond(const char* name, const ClientUnderTest& client, double seconds) {
  std::atomic<bool> consuming{true};
  std::thread consumer([&] {
    while (consuming) {
      while (client.dequeueOne()) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  os::LogCapture log;
  client.start();
  if (!log.waitFor(client.payloadLine, 1, std::chrono::seconds(10))) {
    std::printf("bench_link_ingest: %s received no frame\n", name);
    std::exit(1);
  }
  const auto start = Clock::now();
  const std::size_t first = log.count(client.payloadLine);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::size_t last = log.count(client.payloadLine);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  client.stop();
  consuming = false;
  consumer.join();
  return static_cast<double>(last - first) / elapsed;
}

double networkLayerFramesPerSecond(double seconds) {
  auto link = NetworkLayer::make();
  return framesPerSecond("NetworkLayer",
                         {"DrexVieoDataNew:osStatus =====  chunkSize 1843200", [&] { link->startConnect(); },
                          [&] { link->stopConnect(); }, [&] { return link->dataqueue.dequeue().has_value(); }},
                         seconds);
}

double plugInFramesPerSecond(double seconds) {
  auto link = CDrexVDriverInterface::init();
  link->ownerAppName.store(std::make_shared<const std::string>("Zoom"));
  return framesPerSecond("CDrexVDriverInterface",
                         {"DrexVideo: read data  1843200",
                          [&] {
                            link->setIsInterfaceUp(true);
                            link->startSocket();
                          },
                          [&] {
                            link->setIsInterfaceUp(false);
                            link->stopSocket();
                          },
                          [&] { return link->mDataQueueObj.dequeue() != nullptr; }},
                         seconds);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--seconds" || arg == "--rounds") && i + 1 < argc) {
      if (arg == "--seconds") {
        settings.seconds = std::atof(argv[++i]);
      } else {
        settings.rounds = std::atoi(argv[++i]);
      }
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: bench_link_ingest [--seconds N] [--rounds N]\n"
                  "Sends 1,843,200-byte frames as fast as possible from the reference sender on 127.0.0.1:8001\n"
                  "and prints the frames per second each link client receives and queues, the\n"
                  "rate of a plain socket reader of the same stream measured between them in each round, and the\n"
                  "median of the rounds' ratios (default 9 rounds of 1.5 s per reader).\n");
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
  if (!sender.start(&error)) {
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
    std::printf("round %d/%d: NetworkLayer %.0f frames/s, plain reader %.0f frames/s, CDrexVDriverInterface %.0f frames/s\n",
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
  std::printf("link ingest, 1,843,200-byte frames, %d rounds of %.1f s:\n", settings.rounds, settings.seconds);
  std::printf("  plain reader           best %6.0f frames/s (%.2f GB/s)\n", bestPlain,
              bestPlain * framelink::kFrameBytes / 1e9);
  std::printf("  NetworkLayer           best %6.0f frames/s, ratio to the plain reader: median %.3f, of bests %.3f"
              " (goal >= 0.9)\n",
              bestLink, median(linkRatios), bestLink / bestPlain);
  std::printf("  CDrexVDriverInterface  best %6.0f frames/s, ratio to the plain reader: median %.3f, of bests %.3f"
              " (goal >= 0.9)\n",
              bestPlugIn, median(plugInRatios), bestPlugIn / bestPlain);
  sender.stop();
  return 0;
}
