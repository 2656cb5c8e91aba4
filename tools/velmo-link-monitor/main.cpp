// velmo-link-monitor: runs the camera extension's link client on its own and
// prints, once a second, what arrives: the link flags, frames received and
// their latency (from the send time the reference sender stamps into frames).
// The client connects, reconnects and queues exactly as inside the extension;
// this program takes the frames off its queue as the frame pump would.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "extension/link/NetworkLayer.h"
#include "platform/corefoundation/CFRunLoop.h"
#include "platform/dispatch/dispatch.h"
#include "tools/camera-client/CommandLineParser.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/camera-client/StopSignals.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: velmo-link-monitor [--seconds N]\n"
               "\n"
               "Starts the camera extension's link client against the sender on 127.0.0.1:8001 and prints\n"
               "one status line a second: connected / error / data flags, frames taken from the client's\n"
               "queue, and the latency of stamped frames. The client reconnects by itself (5 s after a\n"
               "refusal, 20 s after the sender closes). Runs until interrupted, or for N seconds.\n"
               "\n"
               "  --seconds N   stop after N seconds (default: run until Ctrl-C)\n"
               "  -h, --help    this text\n"
               "  --version     the program's version\n");
}

volatile std::sig_atomic_t stopRequested = 0;

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  bool showUsage = false;  // after an argument it does not know
  auto unknown = [&showUsage](const std::string& argument) {
    showUsage = true;
    return "unknown argument \"" + argument + "\"";
  };
  velmo::camera::CommandLineParser parser({unknown, unknown});
  parser.addHelp("-h,--help");
  bool showVersion = false;
  parser.addSwitch("--version", [&showVersion] { showVersion = true; });
  parser.addValue("--seconds", [&seconds](const std::string& text) {
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    if (!end || *end || seconds <= 0) {
      velmo::camera::CommandLineParser::refuse("--seconds needs a positive number, not \"" + text + "\"");
    }
  });
  std::string error;
  if (!parser.parse(std::vector<std::string>(argv + 1, argv + argc), &error)) {
    std::fprintf(stderr, "velmo-link-monitor: %s\n", error.c_str());
    if (showUsage) {
      std::fprintf(stderr, "\n");
      usage(stderr);
    }
    return 2;
  }
  if (parser.helpAsked()) {
    usage(stdout);
    return 0;
  }
  if (showVersion) {
    std::puts("velmo-link-monitor " VELMO_PACKAGE_VERSION);
    return 0;
  }
  velmo::camera::handleStopSignals([](int) { stopRequested = 1; });

  NetworkLayer& link = NetworkLayer::shared();
  link.startConnect();

  // The consumer stands in for the 60 Hz frame pump: one payload per tick.
  std::thread monitor([&link, seconds] {
    const auto start = std::chrono::steady_clock::now();
    auto nextReport = start + std::chrono::seconds(1);
    long frames = 0, stamped = 0;
    double latencySum = 0, latencyMax = 0;
    std::uint32_t lastCounter = 0;
    while (!stopRequested) {
      std::this_thread::sleep_for(std::chrono::microseconds(16667));
      if (auto payload = link.dataqueue.dequeue()) {
        ++frames;
        const auto received = velmo::camera::FrameStamp::monotonicNanos();
        if (auto stamp = velmo::camera::FrameStamp::decode2vuy({(*payload)->bytes(), (*payload)->length()})) {
          const double ms = static_cast<double>(received - stamp->sendTimeNanos) / 1e6;
          latencySum += ms;
          latencyMax = std::max(latencyMax, ms);
          lastCounter = stamp->frameCounter;
          ++stamped;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextReport) {
        std::printf("link: connected=%s error=%s data=%s | frames %ld/s", link.isConnected ? "yes" : "no",
                    link.isErrorOccured ? "yes" : "no", link.dataReceived ? "yes" : "no", frames);
        if (stamped) {
          std::printf(" | last frame #%u, latency mean %.2f ms max %.2f ms", lastCounter, latencySum / stamped,
                      latencyMax);
        }
        std::printf("\n");
        std::fflush(stdout);
        frames = stamped = 0;
        latencySum = latencyMax = 0;
        nextReport += std::chrono::seconds(1);
      }
      if (seconds > 0 && now - start >= std::chrono::duration<double>(seconds)) stopRequested = 1;
    }
    dispatch_async(dispatch_get_main_queue(), [] { CFRunLoopStop(CFRunLoopGetMain()); });
  });

  // The main thread's run loop serves the client's delayed reconnects.
  CFRunLoopRun();
  monitor.join();
  link.stopConnect();
  return 0;
}
