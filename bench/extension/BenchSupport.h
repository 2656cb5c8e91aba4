#pragma once
// Shared pieces of the camera extension's benchmarks: the baselines every
// figure is a ratio against, order statistics, a camera service hosting a
// device source of the benchmark's own, and a camera client that finds and
// starts the one stream.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "platform/coremediaio/CMIOExtensionClient.h"
#include "platform/coremediaio/CMIOExtensionProvider.h"
#include "platform/coremediaio/CMIOExtensionProviderSource.h"
#include "platform/coremediaio/CameraServiceClient.h"

namespace velmo::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kFrameBytes = 1843200;  // 1280 x 720 '2vuy'
inline constexpr std::size_t kCardWords = 1280 * 720;  // 1280 x 720 'BGRA'

[[noreturn]] inline void die(const std::string& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
  std::exit(1);
}

inline double nanosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Keeps the compiler from dropping a store nobody reads.
inline void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// The q-quantile (0..1) of the values, nearest rank; 0 for none.
inline double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}
inline double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

// Minor page faults of the calling thread so far.
inline long threadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// The baseline of a received frame: one block copy of a frame into a reused
// buffer. Median nanoseconds per copy over `count` copies.
inline double memcpyNanos(const std::uint8_t* source, std::uint8_t* target, int count) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    std::memcpy(target, source, kFrameBytes);
    escape(target);
    times.push_back(nanosSince(start));
  }
  return median(std::move(times));
}

// The baseline of a status card: opaque black written over a reused
// 1280 x 720 'BGRA' buffer, 32 bits at a time.
inline double fillNanos(std::uint32_t* target, int count) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    std::fill(target, target + kCardWords, 0xFF000000u);
    escape(target);
    times.push_back(nanosSince(start));
  }
  return median(std::move(times));
}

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
    if (!provider->addDevice(device->device, &error)) die("bench", "cannot add the device: " + error.localizedDescription);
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
  std::optional<CMIOExtensionProviderProperties> providerProperties(const CMIOExtensionPropertySet&, NSError*) override {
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
