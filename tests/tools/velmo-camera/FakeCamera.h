#pragma once
// A camera service for velmo-camera's tests: one provider publishing a
// device "Camera (Velmo Rooom Device)" with one 1280 x 720 '2vuy' stream at
// 60 fps, in a private runtime folder. While a client streams, a thread
// sends pictures in a repeating cycle such as "LLLC": L a live '2vuy' frame
// stamped with its number and send time (left half red, right half grey), C
// a 'BGRA' status card (black with a white box in the middle); R the newest
// live frame again, O the live frame before it again (after a newer one).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/coremediaio/CMIOExtensionDevice.h"
#include "platform/coremediaio/CMIOExtensionDeviceSource.h"
#include "platform/coremediaio/CMIOExtensionProvider.h"
#include "platform/coremediaio/CMIOExtensionProviderSource.h"
#include "platform/coremediaio/CMIOExtensionStream.h"
#include "platform/coremediaio/CMIOExtensionStreamSource.h"
#include "tools/camera-client/FrameStamp.h"

namespace velmo::camera::test {

inline constexpr int kWidth = 1280;
inline constexpr int kHeight = 720;
inline constexpr const char* kBundle = "com.example.VelmoCameraTest";
// The card's white box.
inline constexpr int kBoxLeft = 512, kBoxRight = 768, kBoxTop = 330, kBoxBottom = 390;

// The live frame with this counter, as the camera sends it ('2vuy', 2560 bytes per row).
std::vector<std::uint8_t> liveFrame(std::uint32_t counter, std::uint64_t sendNanos);

class FakeCamera {
 public:
  explicit FakeCamera(std::string cycle);
  ~FakeCamera();
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  const std::string& runtimeDirectory() const { return runtimeDir_; }
  std::string socketPath() const;
  // Starts and stops the sources have seen.
  int starts() const { return starts_.load(); }
  int stops() const { return stops_.load(); }
  std::uint64_t sent() const { return sent_.load(); }
  // Runs on the sending thread after each picture sent (number from 1).
  void onSent(std::function<void(std::uint64_t)> callback);

 private:
  class Provider;
  class Device;
  class Stream;

  void sendLoop();
  bool sendOne(std::uint64_t index);

  const std::string cycle_;
  std::vector<std::uint8_t> liveTemplate_;  // sending thread only
  std::vector<camera::FrameStamp> stamps_;  // sending thread only: the last two live frames' stamps, newest last
  std::vector<std::uint8_t> cardTemplate_;  // filled before the sending thread starts
  std::string runtimeDir_;
  std::unique_ptr<Provider> providerSource_;
  std::unique_ptr<Device> deviceSource_;
  std::unique_ptr<Stream> streamSource_;
  std::shared_ptr<CMIOExtensionProvider> provider_;
  std::shared_ptr<CMIOExtensionDevice> device_;
  std::shared_ptr<CMIOExtensionStream> stream_;

  std::atomic<int> starts_{0}, stops_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  int streaming_ = 0;                          // guarded by lock_
  bool quit_ = false;                          // guarded by lock_
  std::function<void(std::uint64_t)> onSent_;  // guarded by lock_
  std::thread sender_;
};

}  // namespace velmo::camera::test
