// velmo-pipewire: publishes the cameras to PipeWire until interrupted. The
// work is in CameraBridge (one per camera, each on a thread of its own);
// this file holds the choice of cameras, the signals and the output. The
// main thread runs the main run loop, which a loaded plug-in's link
// retries need. SIGINT and SIGTERM are taken by a thread of their own
// (sigwait), which stops the run loop: no thread wakes to look for them.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "tools/camera-client/PlugInFolder.h"
#include "tools/camera-client/StopSignals.h"
#include "tools/velmo-pipewire/CameraBridge.h"
#include "tools/velmo-pipewire/CameraChoice.h"
#include "tools/velmo-pipewire/PipeWireCommandLine.h"
#include "tools/velmo-pipewire/PlugInCameraSource.h"
#include "tools/velmo-pipewire/PlugInLogFilter.h"
#include "tools/velmo-pipewire/ServiceCameraSource.h"

namespace {

std::atomic<bool> stopRequested{false};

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
         std::to_string(c.frameCopies.load()) + ", before the first zero-copy " +
         std::to_string(c.copiesBeforeFirstZeroCopy.load()) + ", buffer sets " + std::to_string(c.bufferSets.load()) +
         ", buffer renegotiations " + std::to_string(c.renegotiations.load()) + "), no free buffer " +
         std::to_string(c.noBuffer.load()) + ", unfit " + std::to_string(c.unfit.load()) +
         ", buffers given back below zero " + std::to_string(c.overReturned.load()) + " (give-back waves " +
         std::to_string(c.giveBackWaves.load()) + "), left held " + std::to_string(c.leftHeld.load()) +
         ", taken back " + std::to_string(c.takenBack.load());
}

// Session priorities: the extension's camera is the desktop's preferred one,
// above a first V4L2 camera (which the session manager gives 1000); the
// plug-in's comes after it.
constexpr int kServicePriority = 1100;
constexpr int kPlugInPriority = 900;

struct Published {
  std::string nodeName;
  int priority = 0;
  std::unique_ptr<velmo::pipewire::CameraSource> source;
  std::unique_ptr<velmo::pipewire::CameraBridge> bridge;
  std::thread thread;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::puts("velmo-pipewire " VELMO_PACKAGE_VERSION);
    return 0;
  }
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
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only the waiting thread takes them.
  const sigset_t stopSignals = velmo::camera::blockStopSignals();
  std::thread signalWaiter([&stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopRequested.store(true);
    CFRunLoopStop(CFRunLoopGetMain());
  });
  pthread_setname_np(signalWaiter.native_handle(), "signals");
  // Its thread after the stop signals are blocked (it must not take them),
  // before the plug-ins load and gone after them: their per-call NSLog
  // lines are kept to a few a minute of each kind.
  velmo::pipewire::StandardErrorFilter plugInLog;

  // Declared before the bridges, so the plug-ins outlive their sources.
  cmio::PlugInLoader loader;
  loader.loadPlugInsFolders();  // the per-user folder, then the system-wide one
  for (const auto& message : loader.messages()) printLine(message);
  const auto plugInCameras = loader.cameras();
  std::vector<velmo::pipewire::PlugInCameraEntry> entries;
  for (const auto& camera : plugInCameras) {
    entries.push_back({camera.name, camera.device, camera.plugIn->bundleIdentifier()});
  }
  const auto choice = velmo::pipewire::chooseCameras(*line, entries);

  std::vector<Published> published;
  if (choice.service) {
    Published camera;
    camera.nodeName = choice.serviceNodeName;
    camera.priority = kServicePriority;
    velmo::pipewire::ServiceCameraSource::Options options{line->address};
    options.askSurfaces = !line->copyFrames;
    camera.source = std::make_unique<velmo::pipewire::ServiceCameraSource>(options);
    published.push_back(std::move(camera));
  }
  for (const auto& plugIn : choice.plugIns) {
    Published camera;
    camera.nodeName = plugIn.nodeName;
    camera.priority = kPlugInPriority;
    camera.source = std::make_unique<velmo::pipewire::PlugInCameraSource>(plugInCameras[plugIn.index]);
    published.push_back(std::move(camera));
  }
  const bool several = published.size() > 1;
  for (auto& camera : published) {
    velmo::pipewire::CameraBridge::Options options;
    options.nodeName = camera.nodeName;
    options.remote = line->remote;
    options.copyFrames = line->copyFrames;
    options.priority = camera.priority;
    const std::string prefix = several ? camera.nodeName + ": " : std::string();
    options.log = [prefix](const std::string& text) { printLine(prefix + text); };
    camera.bridge = std::make_unique<velmo::pipewire::CameraBridge>(*camera.source, options);
    printLine("publishing " + camera.source->where() + " to PipeWire as node \"" + camera.nodeName + "\"" +
              (several ? "" : "; Ctrl-C ends"));
  }
  if (several) printLine("Ctrl-C ends");
  for (auto& camera : published) {
    camera.thread = std::thread([bridge = camera.bridge.get()] { bridge->run(); });
    pthread_setname_np(camera.thread.native_handle(), "bridge");
  }

  auto printCounters = [&] {
    for (const auto& camera : published) {
      printLine((several ? camera.nodeName + ": " : std::string()) + countersLine(camera.bridge->counters()));
    }
  };
  const auto every =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(line->statsEvery));
  auto next = std::chrono::steady_clock::now() + every;
  while (!stopRequested.load()) {
    // Until the next statistics are due, or an hour; a stop ends it early.
    const double seconds =
        line->statsEvery > 0
            ? std::max(0.0, std::chrono::duration<double>(next - std::chrono::steady_clock::now()).count())
            : 3600.0;
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false);
    if (line->statsEvery > 0 && std::chrono::steady_clock::now() >= next) {
      next += every;
      printCounters();
    }
  }
  for (auto& camera : published) camera.bridge->requestStop();
  for (auto& camera : published) {
    if (camera.thread.joinable()) camera.thread.join();
  }
  printCounters();
  signalWaiter.join();
  return 0;
}
