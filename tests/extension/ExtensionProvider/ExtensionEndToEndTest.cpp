// The whole extension through its camera service, against the reference
// sender on 127.0.0.1:8001: status cards, live frames byte for byte (each
// received straight into the picture sent), the error card, and a client
// that goes away.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "extension/link/NetworkLayer.h"
#include "platform/coremediaio/client/CameraServiceClient.h"
#include "platform/dispatch/test/TestClock.h"
#include "tests/support/Eventually.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace std::chrono_literals;

namespace {

// Copies the picture out, because the base address may only be used while the buffer is locked.
std::vector<std::uint8_t> pixelsOf(const CameraServiceSample& sample) {
  CVPixelBufferLockBaseAddress(sample.pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(sample.pixelBuffer.get()));
  std::vector<std::uint8_t> pixels(base, base + sample.dataSize);
  CVPixelBufferUnlockBaseAddress(sample.pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
  return pixels;
}

// A frame whose bytes follow from its seed, modulo 256: seed 1 starts 31, 44, 57 and seed 2 starts
// 62, 75, 88. Seeds 1, 2 and 3 differ at every position, so a picture mixed from two of them
// equals none.
framelink::Bytes frameOf(std::uint8_t seed) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 13);
  return bytes;
}

// Runs the extension's service and a client of it in one process, on a clock that moves only when
// a test advances it. SetUp() leaves the client connected with its stream not yet started, so each
// test decides whether the sender or the stream comes first.
class ExtensionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp() puts the chosen name in place of the X's.
    char pattern[] = "/tmp/velmo-e2e-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    runtimeDir = pattern;
    // Set before the service starts and the client connects, so that both work in this test's own
    // folder.
    setenv("VELMO_PLATFORM_RUNTIME_DIR", runtimeDir.c_str(), 1);
    source = std::make_unique<ExtensionProviderSource>(nullptr);
    NSError error;
    ASSERT_TRUE(CMIOExtensionProvider::startService(source->provider, "com.Tavick.RoomDevice", &error))
        << error.localizedDescription;
    client = CameraServiceClient::connect("com.Tavick.RoomDevice", &error);
    ASSERT_TRUE(client) << error.localizedDescription;
    auto devices = client->devices({}, &error);
    ASSERT_TRUE(devices && devices->size() == 1u);
    EXPECT_EQ(devices->at(0).name, "Camera (Velmo Rooom Device)");
    auto streams = client->streams(devices->at(0).deviceID, &error);
    ASSERT_TRUE(streams && streams->size() == 1u);
    streamID = streams->at(0).streamID;
    // Reference cards, drawn by a device source of their own.
    for (int code : {1, 2, 5}) cards[code] = cardPixels(code);
  }
  // Also runs when an assertion in SetUp() failed, hence the checks for null. The client goes
  // before the service it talks to, and the folder goes last, when nothing here uses it any more.
  void TearDown() override {
    client.reset();
    if (source) CMIOExtensionProvider::stopService(source->provider);
    if (sender) sender->stop();
    std::filesystem::remove_all(runtimeDir);
  }

  // Takes the buffer's whole data size, any row padding included. isCard() compares for equality,
  // so a sample must match in length as well as in content.
  std::vector<std::uint8_t> cardPixels(int code) {
    ExtensionDeviceSource painter(*NetworkLayer::make());
    auto card = painter.createPixelBufferforErrorCode(code);
    CVPixelBufferLockBaseAddress(card.get(), kCVPixelBufferLock_ReadOnly);
    const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(card.get()));
    std::vector<std::uint8_t> pixels(base, base + CVPixelBufferGetDataSize(card.get()));
    CVPixelBufferUnlockBaseAddress(card.get(), kCVPixelBufferLock_ReadOnly);
    return pixels;
  }

  // Moves the test clock on tick by tick, running the main queue (the link's
  // reconnects), until a sample satisfies `wanted`.
  std::optional<CameraServiceSample> tickUntil(const std::function<bool(const CameraServiceSample&)>& wanted,
                                               int maxTicks = 2000) {
    // The default 2000 ticks of a 60th of a second are about 33 seconds on the test clock. With no
    // samples coming, the real wait is far shorter: 1960 waits of 1 ms and 40 of 20 ms, about 2.8
    // seconds.
    for (int tick = 0; tick < maxTicks; ++tick) {
      clock.advance(std::chrono::nanoseconds(NSEC_PER_SEC / 60));
      velmo::test::drainMainQueue();
      NSError error;
      // Takes every sample that is ready before the clock moves on. The longer wait on each 50th
      // tick gives the sockets and threads, which run in real time, a chance to catch up.
      while (auto sample = client->nextSample(tick % 50 == 49 ? 20ms : 1ms, &error)) {
        // Samples that are not wanted are dropped, and those behind the wanted one stay for the
        // next call. `wanted` sees them in order and may collect as it goes.
        if (wanted(*sample)) return sample;
      }
    }
    return std::nullopt;
  }
  // The format is compared first, which spares copying the pixels of live frames. `cards` holds
  // codes 1, 2 and 5 only; another code would compare with an empty picture.
  bool isCard(const CameraServiceSample& sample, int code) {
    return sample.mediaSubtype == kCVPixelFormatType_32BGRA && pixelsOf(sample) == cards[code];
  }

  // Declared first, so it is destroyed after the source, the client and the sender.
  dispatch::TestClock clock;
  std::string runtimeDir;
  std::unique_ptr<ExtensionProviderSource> source;
  std::unique_ptr<CameraServiceClient> client;
  CameraServiceClient::Uuid streamID{};
  std::map<int, std::vector<std::uint8_t>> cards;
  std::unique_ptr<velmo::sender::ReferenceSender> sender;
};

TEST_F(ExtensionEndToEnd, CardsThenTheSendersFramesThenTheErrorCard) {
  NSError error;
  ASSERT_TRUE(client->startStream(streamID, &error)) << error.localizedDescription;
  // No sender yet.
  auto first = tickUntil([](const CameraServiceSample&) { return true; });
  // The condition accepts anything, so this is the very first sample of the stream, and no other
  // picture may come before card 1.
  ASSERT_TRUE(first);
  EXPECT_TRUE(isCard(*first, 1)) << "expected \"CONNECTING I...\"";
  EXPECT_EQ(first->width, 1280);
  EXPECT_EQ(first->height, 720);

  // A sender that answers but withholds its frames.
  const std::vector<framelink::Bytes> frames = {frameOf(1), frameOf(2), frameOf(3)};
  velmo::sender::SenderOptions options;
  options.log = [](const std::string&) {};
  options.payloads = frames;
  // Paused, the sender lets the link come up without a frame, so card 2 stays up long enough to be
  // seen.
  options.startPaused = true;
  sender = std::make_unique<velmo::sender::ReferenceSender>(options);
  std::string startError;
  ASSERT_TRUE(sender->start(&startError)) << startError;
  auto connecting = tickUntil([&](const CameraServiceSample& s) { return isCard(s, 2); });
  ASSERT_TRUE(connecting) << "expected \"CONNECTING II...\" once the link is up";

  // The shared layer's counters may already hold counts from earlier, so only the growth from here
  // on is compared. Both are read before the frames are let go.
  const std::uint64_t queuedBefore = NetworkLayer::shared().payloadsQueued();
  const std::uint64_t inPicturesBefore = NetworkLayer::shared().payloadsInPictures();
  sender->resumeFrames();
  std::vector<std::vector<std::uint8_t>> live;
  auto last = tickUntil([&](const CameraServiceSample& s) {
    if (s.mediaSubtype != kCVPixelFormatType_422YpCbCr8) return false;
    // Copied here, as tickUntil() drops each sample that does not end the wait. The third live
    // picture ends it.
    live.push_back(pixelsOf(s));
    return live.size() == frames.size();
  });
  ASSERT_TRUE(last) << "got " << live.size() << " live frames";
  for (const auto& picture : live) {
    // Neither order nor completeness is asked for: pictures of frames 2, 2 and 3 would pass, but
    // one with a single wrong byte would not.
    EXPECT_TRUE(std::find(frames.begin(), frames.end(), picture) != frames.end());
  }
  // Whole frames all, each received straight into the picture that was sent.
  const std::uint64_t queued = NetworkLayer::shared().payloadsQueued() - queuedBefore;
  // At least, not exactly, three: the sender may have gone on sending while the pictures were
  // collected.
  EXPECT_GE(queued, frames.size());
  EXPECT_EQ(NetworkLayer::shared().payloadsInPictures() - inPicturesBefore, queued);

  sender->sendErrorReport(1003);
  // Live frames still on their way when the report is sent are passed over until the card appears.
  EXPECT_TRUE(tickUntil([&](const CameraServiceSample& s) { return isCard(s, 5); })) << "expected \"NO SIGNAL...\"";
}

TEST_F(ExtensionEndToEnd, AClientThatGoesAwayHasItsStreamStopped) {
  NSError error;
  velmo::sender::SenderOptions options;
  options.log = [](const std::string&) {};
  options.withholdFrames = true;
  sender = std::make_unique<velmo::sender::ReferenceSender>(options);
  std::string startError;
  ASSERT_TRUE(sender->start(&startError)) << startError;
  ASSERT_TRUE(client->startStream(streamID, &error));
  // Shows that the link is up before the client goes. Without this the sender might have no
  // connection whose closing it could see.
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  // One sample, whatever it shows, proves that the pump runs, so its end below means something.
  ASSERT_TRUE(tickUntil([](const CameraServiceSample&) { return true; }));
  client.reset();  // gone without stopping
  // The stop tears the link down and ends the pump.
  EXPECT_TRUE(sender->waitForClosed(1, 10s));
  EXPECT_TRUE(velmo::test::eventually([&] {
    bool stopped = false;
    // The empty block waits its turn behind work already on the timer queue, so a stop in progress
    // is finished before the counter and timer are read.
    dispatch_sync(source->deviceSource->_timerQueue, [] {});
    stopped = source->deviceSource->_streamingCounter == 0 && !source->deviceSource->_timer;
    return stopped;
  }));
  // The link lets its socket go before it marks itself disconnected, so the
  // sender may see the close a moment before the flag falls.
  EXPECT_TRUE(velmo::test::eventually([] { return !NetworkLayer::shared().isConnected; }));
}

}  // namespace
