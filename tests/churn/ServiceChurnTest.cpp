// 1,000 camera clients, each a process that connects to the extension's
// camera service, starts the stream and is killed, while two other clients
// stream throughout: the streaming clients miss no sample, and the service's
// descriptors and memory come back to their level.

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include "platform/coremediaio/service/CameraServiceSession.h"
#include "platform/corevideo/impl/SurfaceCache.h"
#include "tests/churn/DoomedClient.h"
#include "tests/churn/StreamingClient.h"
#include "tests/faults/ExtensionCamera.h"
#include "tests/faults/ProcessFigures.h"
#include "tests/support/Eventually.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace velmo::churn {
namespace {

using namespace std::chrono_literals;
using faults::Picture;
using faults::ProcessFigures;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators hold freed memory back (and the leak checker
// judges the memory at exit), so resident memory says little there.
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif

TEST(ServiceChurn, KilledClientsLeaveTheStreamingClientsAndTheServiceAsTheyWere) {
  constexpr int kCycles = 1000;
  // A sender that answers and withholds its frames: every tick shows a card,
  // so every tick sends a sample.
  sender::SenderOptions options;
  options.log = [](const std::string&) {};
  options.withholdFrames = true;
  sender::ReferenceSender sender(options);
  std::string error;
  ASSERT_TRUE(sender.start(&error)) << error;

  dispatch::TestClock clock;
  faults::ExtensionCamera camera(clock);
  camera.setPictureDetail(false);
  ASSERT_TRUE(camera.start(&error)) << error;
  auto streaming = StreamingClient::start(camera.serviceSocketPath(), &error);
  ASSERT_TRUE(streaming) << error;
  const auto packets = DoomedClient::Packets::forStream(camera.streamID());

  std::optional<std::uint64_t> lastSequence;
  std::uint64_t missed = 0;
  std::uint64_t ticksWithoutSample = 0;
  auto tick = [&] {
    std::vector<Picture> pictures;
    std::string tickError;
    if (!camera.tick(&pictures, &tickError)) {
      ADD_FAILURE() << tickError;
      return;
    }
    if (pictures.empty()) ++ticksWithoutSample;
    for (const auto& picture : pictures) {
      if (lastSequence && picture.sequence > *lastSequence + 1) missed += picture.sequence - *lastSequence - 1;
      lastSequence = picture.sequence;
    }
  };
  // A few cycles first, so that what is made once (the fork's, the
  // sender's) is there before the level is taken.
  for (int i = 0; i < 5; ++i) {
    auto doomed = DoomedClient::spawn(camera.serviceSocketPath(), packets, &error);
    ASSERT_TRUE(doomed && doomed->waitStarted(10s, &error)) << error;
    tick();
  }
  tick();
  // The streaming clients keep the link up: the killed clients' goings
  // never take it down, so the sender holds the one connection. Surfaces
  // kept for reuse come and go with the cache, not with clients.
  ASSERT_TRUE(velmo::test::eventually([&] { return sender.openConnections() == 1; }));
  // The service closes the warm-up clients' connections on its own thread:
  // the level is taken once it has held still for a while.
  const auto clearCache = [] { cv::SurfaceCache::shared().clear(); };
  const auto figures = [&] {
    clearCache();
    return ProcessFigures::of();
  };
  const auto before = ProcessFigures::settled(clearCache);
  ASSERT_TRUE(before);

  int cycles = 0;
  for (int i = 0; i < kCycles; ++i) {
    auto doomed = DoomedClient::spawn(camera.serviceSocketPath(), packets, &error);
    ASSERT_TRUE(doomed) << error;
    ASSERT_TRUE(doomed->waitStarted(10s, &error)) << "cycle " << i << ": " << error;
    tick();
    doomed->kill();
    ++cycles;
  }
  // The service has seen every client go once the descriptors are back.
  const bool descriptorsBack = velmo::test::eventually([&] {
    tick();
    const auto now = figures();
    return sender.openConnections() == 1 && now &&
           now->descriptors - now->pixelSurfaces == before->descriptors - before->pixelSurfaces;
  });
  const auto after = figures();
  ASSERT_TRUE(after);
  streaming->stop();

  std::cout << "churn cycles: " << cycles << " of " << kCycles << "\n"
            << "streaming client on the test's thread: missed " << missed << ", ticks without a sample "
            << ticksWithoutSample << "\n"
            << "streaming client on its own thread: " << streaming->samples() << " samples, missed "
            << streaming->missed() << ", dropped by the service " << streaming->droppedByService() << "\n"
            << "descriptors: " << before->descriptors << " before, " << after->descriptors << " after (pixel surfaces "
            << before->pixelSurfaces << " and " << after->pixelSurfaces << ")\n"
            << "resident memory: " << before->residentKiB << " KiB before, " << after->residentKiB << " KiB after\n";
  EXPECT_EQ(cycles, kCycles);
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(ticksWithoutSample, 0u);
  EXPECT_EQ(streaming->failure(), "");
  EXPECT_GE(streaming->samples(), static_cast<std::uint64_t>(kCycles));
  EXPECT_EQ(streaming->missed(), 0u);
  EXPECT_EQ(streaming->droppedByService(), 0u);
  EXPECT_TRUE(descriptorsBack) << "descriptors other than pixel surfaces: "
                               << before->descriptors - before->pixelSurfaces << " before, "
                               << after->descriptors - after->pixelSurfaces << " after";
  // Pictures the two streaming clients may still hold, and the cache.
  EXPECT_LE(after->pixelSurfaces, cv::SurfaceCache::kCapacity + 2 * cmio::CameraServiceSession::kMaxUnreleasedSamples);
  if (kMemoryIsMeaningful) {
    // A leak of 8 KiB a cycle would show; allocator slack does not.
    EXPECT_LT(after->residentKiB, before->residentKiB + 8 * 1024) << "resident memory grew";
  }
}

}  // namespace
}  // namespace velmo::churn
