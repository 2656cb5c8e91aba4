// The sender killed and restarted 100 times while a client streams from the
// extension: each time the link goes down, reconnects by its rule (20 s
// after a close by the sender, on the test clock) and shows the new
// sender's frames.

#include <gtest/gtest.h>

#include <iostream>

#include "tests/faults/ExtensionCamera.h"
#include "tests/faults/TickUntil.h"
#include "tools/velmo-sender/ReferenceSender.h"

namespace velmo::churn {
namespace {

using namespace std::chrono_literals;
using faults::Picture;

// A frame no other restart sends.
framelink::Bytes frameOfRestart(int restart) {
  framelink::Bytes bytes(framelink::kFrameBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(restart * 7 + i * 11 + (i >> 12));
  return bytes;
}

TEST(SenderRestarts, EveryRestartIsFollowedByLiveFrames) {
  constexpr int kRestarts = 100;
  dispatch::TestClock clock;
  faults::ExtensionCamera camera(clock);
  int live = 0;
  for (int restart = 0; restart < kRestarts; ++restart) {
    const auto frame = frameOfRestart(restart);
    sender::SenderOptions options;
    options.log = [](const std::string&) {};
    options.payloads = std::vector<framelink::Bytes>{frame};
    options.loopPayloads = true;
    sender::ReferenceSender sender(options);
    std::string error;
    ASSERT_TRUE(sender.start(&error)) << error;
    if (restart == 0) {
      ASSERT_TRUE(camera.start(&error)) << error;
    } else {
      // The kill closed the link: the next attempt is 20 s later.
      std::vector<Picture> pictures;
      ASSERT_TRUE(camera.advance(20s, &pictures, &error)) << error;
    }
    const bool shown = faults::tickUntil(
        camera, [&](const Picture& p) { return p.kind == Picture::Kind::live && p.pixels == frame; }, 600, &error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(shown) << "restart " << restart << " was not followed by its frames";
    if (shown) ++live;
    const std::size_t drops = camera.linkDrops();
    sender.stop();  // killed: its connection closes under the link
    ASSERT_TRUE(camera.waitForLinkDrops(drops + 1, 10s)) << "restart " << restart << ": the close was not seen";
  }
  std::cout << "sender restarts followed by live frames: " << live << " of " << kRestarts << '\n';
  EXPECT_EQ(live, kRestarts);
}

}  // namespace
}  // namespace velmo::churn
