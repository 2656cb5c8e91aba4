// velmo-pipewire: publishes the camera to PipeWire until interrupted. The
// work is in CameraBridge; this file holds the signals and the output.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/velmo-pipewire/CameraBridge.h"
#include "tools/velmo-pipewire/PipeWireCommandLine.h"
#include "tools/velmo-pipewire/ServiceCameraSource.h"

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void printLine(const std::string& line) {
  std::fprintf(stdout, "velmo-pipewire: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string countersLine(const velmo::pipewire::BridgeCounters& c) {
  const auto live = c.live.load();
  char copies[32];
  std::snprintf(copies, sizeof copies, "%.2f", live ? static_cast<double>(c.frameCopies.load()) / live : 0.0);
  return "delivered " + std::to_string(c.delivered.load()) + " of " + std::to_string(c.received.load()) +
         " pictures (live " + std::to_string(live) + ", cards " + std::to_string(c.cards.load()) +
         "), copies per live frame " + copies + " (zero-copy " + std::to_string(c.zeroCopy.load()) + ", copied " +
         std::to_string(c.frameCopies.load()) + ", buffer renegotiations " + std::to_string(c.renegotiations.load()) +
         "), no free buffer " + std::to_string(c.noBuffer.load()) + ", unfit " + std::to_string(c.unfit.load());
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto line = velmo::pipewire::parsePipeWireCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!line) {
    std::fprintf(stderr, "velmo-pipewire: %s\n", error.c_str());
    return 2;
  }
  if (line->help) {
    std::fputs(velmo::pipewire::pipeWireUsage().c_str(), stdout);
    return 0;
  }
  struct sigaction action {};
  action.sa_handler = [](int) { stopRequested.store(true); };
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  velmo::pipewire::ServiceCameraSource source({line->address});
  velmo::pipewire::CameraBridge::Options options;
  options.nodeName = line->nodeName;
  options.remote = line->remote;
  options.copyFrames = line->copyFrames;
  options.log = printLine;
  velmo::pipewire::CameraBridge bridge(source, options);

  std::thread statistics;
  std::atomic<bool> done{false};
  if (line->statsEvery > 0) {
    statistics = std::thread([&] {
      const auto every = std::chrono::duration<double>(line->statsEvery);
      auto next = std::chrono::steady_clock::now() + every;
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (std::chrono::steady_clock::now() < next) continue;
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
        printLine(countersLine(bridge.counters()));
      }
    });
  }
  printLine("publishing " + source.where() + " to PipeWire as node \"" + line->nodeName + "\"; Ctrl-C ends");
  bridge.run(&stopRequested);
  done.store(true);
  if (statistics.joinable()) statistics.join();
  printLine(countersLine(bridge.counters()));
  return 0;
}
