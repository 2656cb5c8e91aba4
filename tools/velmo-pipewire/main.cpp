// velmo-pipewire: publishes the cameras to PipeWire until interrupted. The
// work is in CameraBridge (one per camera, each on a thread of its own);
// this file holds the choice of cameras, the signals and the output. The
// main thread runs the main run loop, which a loaded plug-in's link
// retries need.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coremediaio/PlugInLoader.h"
#include "tools/velmo-pipewire/CameraBridge.h"
#include "tools/velmo-pipewire/CameraChoice.h"
#include "tools/velmo-pipewire/PipeWireCommandLine.h"
#include "tools/velmo-pipewire/PlugInCameraSource.h"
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

struct Published {
  std::string nodeName;
  std::unique_ptr<velmo::pipewire::CameraSource> source;
  std::unique_ptr<velmo::pipewire::CameraBridge> bridge;
  std::thread thread;
};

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

  // Declared before the bridges, so the plug-ins outlive their sources.
  cmio::PlugInLoader loader;
  const std::string plugInsFolder = cmio::PlugInLoader::plugInsFolder();
  std::error_code missing;
  if (std::filesystem::is_directory(plugInsFolder, missing)) loader.loadFolder(plugInsFolder);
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
    camera.source = std::make_unique<velmo::pipewire::ServiceCameraSource>(
        velmo::pipewire::ServiceCameraSource::Options{line->address});
    published.push_back(std::move(camera));
  }
  for (const auto& plugIn : choice.plugIns) {
    Published camera;
    camera.nodeName = plugIn.nodeName;
    camera.source = std::make_unique<velmo::pipewire::PlugInCameraSource>(plugInCameras[plugIn.index]);
    published.push_back(std::move(camera));
  }
  const bool several = published.size() > 1;
  for (auto& camera : published) {
    velmo::pipewire::CameraBridge::Options options;
    options.nodeName = camera.nodeName;
    options.remote = line->remote;
    options.copyFrames = line->copyFrames;
    const std::string prefix = several ? camera.nodeName + ": " : std::string();
    options.log = [prefix](const std::string& text) { printLine(prefix + text); };
    camera.bridge = std::make_unique<velmo::pipewire::CameraBridge>(*camera.source, options);
    printLine("publishing " + camera.source->where() + " to PipeWire as node \"" + camera.nodeName + "\"" +
              (several ? "" : "; Ctrl-C ends"));
  }
  if (several) printLine("Ctrl-C ends");
  for (auto& camera : published) {
    camera.thread = std::thread([bridge = camera.bridge.get()] { bridge->run(&stopRequested); });
  }

  auto printCounters = [&] {
    for (const auto& camera : published) {
      printLine((several ? camera.nodeName + ": " : std::string()) + countersLine(camera.bridge->counters()));
    }
  };
  const auto every = std::chrono::duration<double>(line->statsEvery);
  auto next = std::chrono::steady_clock::now() + every;
  while (!stopRequested.load()) {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.1, false);
    if (line->statsEvery > 0 && std::chrono::steady_clock::now() >= next) {
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
      printCounters();
    }
  }
  for (auto& camera : published) camera.bridge->requestStop();
  for (auto& camera : published) {
    if (camera.thread.joinable()) camera.thread.join();
  }
  printCounters();
  return 0;
}
