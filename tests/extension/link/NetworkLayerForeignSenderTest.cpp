// The extension's link client when a second local user's sender took
// 127.0.0.1:8001 first: a sender that serves anyone, run as another uid in
// this test's network namespace.

#include <gtest/gtest.h>

#include <memory>

#include "extension/link/NetworkLayer.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"
#include "platform/os/test/Capture.h"
#include "tests/platform/net/ForeignUser.h"
#include "tests/support/Eventually.h"
#include "tests/support/SenderFaults.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace std::chrono_literals;
using velmo::test::drainMainQueue;
using velmo::test::eventually;
using velmo::test::ForeignSender;

namespace {

// Includes the uid, so the line matches only if the client found out who really holds the port.
const std::string kRefusedLine =
    "DrexVieoDataNew:osStatus =====sender of another user refused: uid " + std::to_string(velmo::test::kOtherUid);

class NetworkLayerAndAnotherUsersSender : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown() still runs after a skip; the link exists by then and the sender is null.
    if (const auto why = velmo::test::secondUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    link->stopConnect();
    if (sender) sender->stop();
  }
  // The log line can be seen a moment before the retry is armed. Taking the client's lock through
  // currentChunkSize() waits for that; otherwise the clock could be moved before there is a timer
  // to fire.
  void waitForArmedRetry() { static_cast<void>(link->currentChunkSize()); }

  os::LogCapture log;
  os::OutputCapture out{os::standardOutput()};
  std::shared_ptr<NetworkLayer> link = NetworkLayer::make();
  std::unique_ptr<velmo::sender::ReferenceSender> sender;
};

TEST_F(NetworkLayerAndAnotherUsersSender, IsRefusedUntilThisUsersSenderHasThePort) {
  // In place before the first attempt, so that the five-second retries run on it.
  dispatch::TestClock clock;
  auto other = std::make_unique<ForeignSender>(8001);
  ASSERT_TRUE(other->listening());

  link->startConnect();
  // startConnect() makes the first attempt and each pass sets off one more, so two passes lead to
  // the third refusal awaited below.
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(log.waitFor(kRefusedLine, attempt)) << "frames taken: " << link->payloadsQueued();
    ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 5.000000", attempt));
    waitForArmedRetry();
    EXPECT_FALSE(link->isConnected);
    clock.advance(5s);
    drainMainQueue();
  }
  ASSERT_TRUE(log.waitFor(kRefusedLine, 3));
  EXPECT_EQ(link->payloadsQueued(), 0u);
  EXPECT_FALSE(link->isConnected);
  // The other user's sender saw the connections and not a byte of a handshake.
  ASSERT_TRUE(other->waitForConnections(3, 10s));
  EXPECT_EQ(other->handshakes(), 0u);
  // Frees the port; this user's sender could not listen on 8001 before that.
  other.reset();

  sender = std::make_unique<velmo::sender::ReferenceSender>(velmo::test::quietOptions());
  std::string error;
  ASSERT_TRUE(sender->start(&error)) << error;
  waitForArmedRetry();
  clock.advance(5s);
  drainMainQueue();
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  EXPECT_TRUE(eventually([&] { return link->payloadsQueued() > 0; }));
  // Still three: the fourth attempt reached this user's sender and was not refused.
  EXPECT_EQ(log.count(kRefusedLine), 3u);
}

}  // namespace
