#pragma once
// Shared pieces of the camera extension's benchmarks: a camera service
// hosting a device source of the benchmark's own, and a camera client that
// finds and starts the one stream.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench/support/Measure.h"
#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "platform/coremediaio/CMIOExtensionClient.h"
#include "platform/coremediaio/CMIOExtensionProvider.h"
#include "platform/coremediaio/CMIOExtensionProviderSource.h"
#include "platform/coremediaio/client/CameraServiceClient.h"

namespace velmo::bench {

// A private runtime folder for a camera service, removed at the end.
class RuntimeDirectory {
 public:
  RuntimeDirectory() {
    char pattern[] = "/tmp/velmo-bench-ext-XXXXXX";
    if (!mkdtemp(pattern)) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
    setenv("VELMO_PLATFORM_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A camera service publishing one device source the benchmark made itself,
// so the benchmark keeps the device source's link in its own hands.
class HostedDevice final : public CMIOExtensionProviderSource {
 public:
  HostedDevice(std::shared_ptr<ExtensionDeviceSource> deviceSource, const std::string& bundleIdentifier)
      : queue_(dispatch_queue_create("bench.clientQueue", DISPATCH_QUEUE_SERIAL)), device(std::move(deviceSource)) {
    provider = std::make_shared<CMIOExtensionProvider>(*this, queue_);
    NSError error;
    if (!provider->addDevice(device->device, &error))
      die("bench", "cannot add the device: " + error.localizedDescription);
    if (!CMIOExtensionProvider::startService(provider, bundleIdentifier, &error)) {
      die("bench", "cannot start the camera service: " + error.localizedDescription);
    }
  }
  ~HostedDevice() override { CMIOExtensionProvider::stopService(provider); }

  // Runs `work` on the queue the framework calls the sources on.
  template <class Work>
  void onClientQueue(Work work) {
    dispatch_sync(queue_, [&] { work(); });
  }

  bool connect(const std::shared_ptr<CMIOExtensionClient>&, NSError*) override { return true; }
  void disconnect(const std::shared_ptr<CMIOExtensionClient>&) override {}
  CMIOExtensionPropertySet availableProperties() override { return {}; }
  std::optional<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet&,
                                                                    NSError*) override {
    return CMIOExtensionProviderProperties{CMIOExtensionPropertyStateDictionary{}};
  }
  bool setProviderProperties(const CMIOExtensionProviderProperties&, NSError*) override { return true; }

 private:
  dispatch_queue_t queue_;

 public:
  std::shared_ptr<ExtensionDeviceSource> device;
  std::shared_ptr<CMIOExtensionProvider> provider;
};

// Connects to the camera service of `bundleIdentifier`, waiting up to
// `patience` for it to appear, and starts its one stream.
// utime + stime of a process, in seconds, summed over all its threads.
inline double processCpuSeconds(const std::string& program, pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto afterName = text.rfind(')');
  if (afterName == std::string::npos) die(program, "cannot read /proc/<pid>/stat of the extension");
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The extension program of the build this benchmark belongs to:
// bench/extension/<this> in the build folder, the bundle at its top.
inline std::string defaultExtensionPath(const std::string& bundle) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path().parent_path() / "bundles" / (bundle + ".systemextension") / "Contents" /
          "MacOS" / bundle)
      .string();
}

inline std::unique_ptr<CameraServiceClient> connectAndStart(const std::string& program,
                                                            const std::string& bundleIdentifier,
                                                            std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  std::unique_ptr<CameraServiceClient> client;
  NSError error;
  while (!(client = CameraServiceClient::connect(bundleIdentifier, &error))) {
    if (Clock::now() > deadline) die(program, "no camera service: " + error.localizedDescription);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto devices = client->devices({}, &error);
  if (!devices || devices->size() != 1) die(program, "expected one camera device");
  auto streams = client->streams(devices->front().deviceID, &error);
  if (!streams || streams->size() != 1) die(program, "expected one stream");
  if (!client->startStream(streams->front().streamID, &error)) {
    die(program, "cannot start the stream: " + error.localizedDescription);
  }
  return client;
}

}  // namespace velmo::bench
