// The built bundle, loaded from a plug-ins folder into this process, streams
// the embedded reference sender's frames byte for byte, and shows the link's
// state as cards: "CONNECTING I..." while the sender cannot be reached,
// "CONNECTING II..." before the first frame, "NO SIGNAL..." after an error
// report.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/coremediaio/CMIOSampleBuffer.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace fs = std::filesystem;

namespace {

// Runs the main run loop (the link's retries land there) until `done` holds.
template <class Pred>
bool runUntil(Pred done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
  }
  return true;
}

framelink::Bytes framePayload(int index) {
  framelink::Bytes bytes(1843200);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(index * 31 + i * 3 + i / 2560);
  return bytes;
}

// Which card a '32ARGB' sample shows, by where its big text starts: 180, 150
// or 280 for states 1, 2 and 5.
int cardOf(CVPixelBufferRef picture) {
  CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(picture));
  const std::size_t bytesPerRow = CVPixelBufferGetBytesPerRow(picture);
  int left = INT_MAX;
  for (int y = 280; y < 395; ++y) {
    for (int x = 0; x < 1280 && x < left; ++x) {
      if (base[y * bytesPerRow + x * 4 + 1] > 128) left = x;
    }
  }
  CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
  if (left >= 180 && left < 200) return 1;
  if (left >= 150 && left < 170) return 2;
  if (left >= 280 && left < 300) return 5;
  return 0;
}

class PlugInEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-plugins-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    folder = pattern;
    fs::create_directory_symlink(VELMO_PLUGIN_BUNDLE_PATH, folder / "com.drexwerk.velmovideo.plugin");
    loader.loadFolder(folder.string());
    ASSERT_EQ(loader.cameras().size(), 1u);
    camera = loader.cameras().front();
    ASSERT_EQ(camera.plugIn->copyBufferQueue(camera.stream, nullptr, nullptr, queue.put()), 0);
  }
  void TearDown() override {
    camera.plugIn->stopStream(camera.device, camera.stream);
    while (auto sample = take()) {
    }
    fs::remove_all(folder);
  }
  cf::Ref<CMSampleBufferRef> take() {
    return cf::adopt(static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(queue.get()))));
  }
  // Takes samples until one shows `card` (or, with 0, a live frame passes `live`).
  bool waitForCard(int card) {
    return runUntil([&] {
      while (auto sample = take()) {
        auto picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample.get()));
        if (CVPixelBufferGetPixelFormatType(picture) == kCVPixelFormatType_32ARGB && cardOf(picture) == card)
          return true;
      }
      return false;
    });
  }

  fs::path folder;
  cmio::PlugInLoader loader;
  cmio::PlugInCamera camera;
  cf::Ref<CMSimpleQueueRef> queue;
};

TEST_F(PlugInEndToEnd, StreamsTheSendersFramesAndShowsEachCard) {
  // No sender yet.
  ASSERT_EQ(camera.plugIn->startStream(camera.device, camera.stream), 0);
  EXPECT_TRUE(waitForCard(1));
  camera.plugIn->stopStream(camera.device, camera.stream);

  velmo::sender::SenderOptions options;
  std::map<std::uint8_t, framelink::Bytes> sentByFirstByte;
  options.payloads.emplace();
  for (int i = 0; i < 6; ++i) {
    options.payloads->push_back(framePayload(i));
    sentByFirstByte[options.payloads->back()[0]] = options.payloads->back();
  }
  options.loopPayloads = true;
  options.framesPerSecond = 30;
  options.startPaused = true;
  options.log = [](const std::string&) {};
  velmo::sender::ReferenceSender sender(options);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;

  ASSERT_EQ(camera.plugIn->startStream(camera.device, camera.stream), 0);
  ASSERT_TRUE(sender.waitForApplicationNames(1, std::chrono::seconds(10)));
  EXPECT_EQ(sender.connections().back().applicationName, "KQAppName_(null)");
  EXPECT_TRUE(waitForCard(2));

  sender.resumeFrames();
  int live = 0;
  std::uint64_t lastSequence = 0;
  EXPECT_TRUE(runUntil([&] {
    while (auto sample = take()) {
      const std::uint64_t sequence = CMIOSampleBufferGetSequenceNumber(sample.get());
      EXPECT_GT(sequence, lastSequence);
      lastSequence = sequence;
      auto picture = static_cast<CVPixelBufferRef>(CMSampleBufferGetImageBuffer(sample.get()));
      if (CVPixelBufferGetPixelFormatType(picture) != kCVPixelFormatType_422YpCbCr8) continue;
      CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
      const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(picture));
      auto sent = sentByFirstByte.find(base[0]);
      EXPECT_NE(sent, sentByFirstByte.end());
      if (sent != sentByFirstByte.end()) {
        EXPECT_EQ(std::memcmp(base, sent->second.data(), sent->second.size()), 0);
        ++live;
      }
      CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
    }
    return live >= 12;
  }));

  // The next payload would clear the error, so none follows it here.
  sender.pauseFrames();
  sender.sendErrorReport(1003);
  EXPECT_TRUE(waitForCard(5));
  sender.stop();
  EXPECT_TRUE(waitForCard(1));
}

}  // namespace
