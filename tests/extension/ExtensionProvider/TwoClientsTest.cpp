// Two clients of the whole extension through its camera service, against
// the reference sender on 127.0.0.1:8001: the client that streams on keeps
// the sender's frames while another starts and stops beside it, or is
// killed while it streams.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "extension/ExtensionProvider/ExtensionStreamSource.h"
#include "extension/link/NetworkLayer.h"
#include "platform/coremediaio/client/CameraServiceClient.h"
#include "platform/dispatch/test/TestClock.h"
#include "tests/churn/DoomedClient.h"
#include "tests/support/Eventually.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace std::chrono_literals;

namespace {

// The service is started under this name and clients connect by it, so both sides have to use the
// same one.
constexpr const char* kBundle = "com.Tavick.RoomDevice";

// Copies the pixels out, so the result stays valid after the sample is gone. The base address may
// only be used between lock and unlock, hence the copy before the unlock.
std::vector<std::uint8_t> pixelsOf(const CameraServiceSample& sample) {
  CVPixelBufferLockBaseAddress(sample.pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(sample.pixelBuffer.get()));
  std::vector<std::uint8_t> pixels(base, base + sample.dataSize);
  CVPixelBufferUnlockBaseAddress(sample.pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
  return pixels;
}

// Seeds 1, 2 and 3 start at 29, 58 and 87 and climb by 7 a byte, wrapping at 256, so the frames
// differ at every position. A picture mixed from two of them matches none.
framelink::Bytes frameOf(std::uint8_t seed) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 29 + i * 7);
  return bytes;
}

// Sender, service and first client share this process. Time and the main queue move only when the
// test moves them, so the link and the stream make progress inside liveFrames() and hardly
// anywhere else.
class TwoClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp puts the chosen name in
    // place of the X's.
    char pattern[] = "/tmp/velmo-two-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    runtimeDir = pattern;
    // The last argument replaces a value left by an earlier test in this process, whose directory
    // has been removed.
    setenv("VELMO_PLATFORM_RUNTIME_DIR", runtimeDir.c_str(), 1);
    velmo::sender::SenderOptions options;
    options.log = [](const std::string&) {};
    options.payloads = frames;
    // Three payloads would run out at once; the tests ask for up to 30 live frames after the
    // first.
    options.loopPayloads = true;
    sender = std::make_unique<velmo::sender::ReferenceSender>(options);
    std::string startError;
    ASSERT_TRUE(sender->start(&startError)) << startError;

    source = std::make_unique<ExtensionProviderSource>(nullptr);
    NSError error;
    ASSERT_TRUE(CMIOExtensionProvider::startService(source->provider, kBundle, &error)) << error.localizedDescription;
    viewer = CameraServiceClient::connect(kBundle, &error);
    ASSERT_TRUE(viewer) << error.localizedDescription;
    auto devices = viewer->devices({}, &error);
    ASSERT_TRUE(devices && devices->size() == 1u);
    auto streams = viewer->streams(devices->at(0).deviceID, &error);
    ASSERT_TRUE(streams && streams->size() == 1u);
    streamID = streams->at(0).streamID;
    ASSERT_TRUE(viewer->startStream(streamID, &error)) << error.localizedDescription;
    // Until the link is up the stream shows status cards, so they are let through here. From this
    // point on a card means that the viewer lost the link.
    ASSERT_TRUE(liveFrames(*viewer, 1, /*cardsAllowed=*/true)) << "no live frame once the link is up";
  }
  // Runs after a failed SetUp() too, when some of these were never made, hence the null checks.
  // The client goes before its service, and the service before the sender it reads from.
  void TearDown() override {
    viewer.reset();
    if (source) CMIOExtensionProvider::stopService(source->provider);
    if (sender) sender->stop();
    std::filesystem::remove_all(runtimeDir);
  }

  // Moves the test clock on tick by tick, running the main queue (the
  // link's work), until `client` has been shown `count` of the sender's
  // frames. Unless `cardsAllowed`, a status card on the way fails.
  ::testing::AssertionResult liveFrames(CameraServiceClient& client, std::size_t count, bool cardsAllowed = false) {
    std::size_t live = 0;
    // Bounds the wait: 3000 ticks are 50 seconds on the test clock. With no sample coming, the
    // real waiting is 2940 × 1 ms and 60 × 20 ms, a little over 4 seconds.
    for (int tick = 0; tick < 3000; ++tick) {
      clock.advance(std::chrono::nanoseconds(NSEC_PER_SEC / 60));
      velmo::test::drainMainQueue();
      NSError error;
      // Takes what has arrived since the last tick, then moves on. The longer wait on each
      // fiftieth tick gives the other threads real time to catch up.
      while (auto sample = client.nextSample(tick % 50 == 49 ? 20ms : 1ms, &error)) {
        // The sender's frames are 4:2:2; a sample of another subtype is taken for a status card.
        if (sample->mediaSubtype != kCVPixelFormatType_422YpCbCr8) {
          if (cardsAllowed) continue;
          return ::testing::AssertionFailure() << "a status card after " << live << " live frames";
        }
        // Only membership is checked: a frame shown twice counts twice, and the order is free.
        if (std::find(frames.begin(), frames.end(), pixelsOf(*sample)) == frames.end()) {
          return ::testing::AssertionFailure() << "a live frame that the sender never sent";
        }
        // Samples still waiting at this point are left for the next call.
        if (++live == count) return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "only " << live << " of " << count << " live frames";
  }

  // Asks the stream itself, which is possible because the provider lives in this process, so the
  // test sees the service's own clean-up.
  std::size_t streamSubscribers() const { return source->deviceSource->_streamSource->stream->subscriberCount(); }

  const std::vector<framelink::Bytes> frames = {frameOf(1), frameOf(2), frameOf(3)};
  dispatch::TestClock clock;
  std::string runtimeDir;
  std::unique_ptr<velmo::sender::ReferenceSender> sender;
  std::unique_ptr<ExtensionProviderSource> source;
  std::unique_ptr<CameraServiceClient> viewer;
  CameraServiceClient::Uuid streamID{};
};

TEST_F(TwoClients, OneKeepsLiveFramesWhileAnotherStartsAndStops) {
  NSError error;
  auto snapshot = CameraServiceClient::connect(kBundle, &error);
  ASSERT_TRUE(snapshot) << error.localizedDescription;
  ASSERT_TRUE(snapshot->startStream(streamID, &error)) << error.localizedDescription;
  EXPECT_TRUE(liveFrames(*viewer, 5));
  // The one joining is shown the same live frames.
  EXPECT_TRUE(liveFrames(*snapshot, 1));
  ASSERT_TRUE(snapshot->stopStream(streamID, &error)) << error.localizedDescription;
  snapshot.reset();

  // Half a second of frames at 60 a second. If one client's stop ended the stream for both, a card
  // or no frame at all would come up here.
  EXPECT_TRUE(liveFrames(*viewer, 30));
  // The link was never taken down.
  EXPECT_TRUE(NetworkLayer::shared().isConnected);
  EXPECT_EQ(sender->openConnections(), 1u);
  // The sender also keeps records of closed connections, so one record means that the link never
  // went down and came back unnoticed.
  EXPECT_EQ(sender->connections().size(), 1u);
}

TEST_F(TwoClients, OneKeepsLiveFramesAfterAnotherIsKilledMidStream) {
  std::string error;
  auto doomed = velmo::churn::DoomedClient::spawn(viewer->socketPath(),
                                                  velmo::churn::DoomedClient::Packets::forStream(streamID), &error);
  ASSERT_TRUE(doomed) << error;
  ASSERT_TRUE(doomed->waitStarted(10s, &error)) << error;
  // The client must really be receiving before it is killed; otherwise the kill would exercise no
  // clean-up.
  ASSERT_EQ(streamSubscribers(), 2u);
  EXPECT_TRUE(liveFrames(*viewer, 5));

  doomed->kill();
  // Its session is gone, and with it the service's clean-up for it, once
  // the stream has one receiver left.
  ASSERT_TRUE(velmo::test::eventually([&] { return streamSubscribers() == 1u; }));
  EXPECT_TRUE(liveFrames(*viewer, 30));
  EXPECT_TRUE(NetworkLayer::shared().isConnected);
  EXPECT_EQ(sender->openConnections(), 1u);
  EXPECT_EQ(sender->connections().size(), 1u);
}

}  // namespace
