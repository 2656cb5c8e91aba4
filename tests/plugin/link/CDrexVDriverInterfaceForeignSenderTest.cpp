// The plug-in's link client when a second local user's sender took
// 127.0.0.1:8001 first: a sender that serves anyone, run as another uid in
// this test's network namespace.

#include <gtest/gtest.h>

#include <memory>

#include "platform/dispatch/test/TestClock.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "plugin/link/CDrexVDriverInterface.h"
#include "tests/platform/net/ForeignUser.h"
#include "tests/support/Eventually.h"
#include "tests/support/SenderFaults.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace std::chrono_literals;
using velmo::test::drainMainQueue;
using velmo::test::eventually;
using velmo::test::ForeignSender;

namespace {

const std::string kDroppedLine =
    "DrexVideoData: sender of another user (uid " + std::to_string(velmo::test::kOtherUid) + "), dropping the link";

class PlugInLinkAndAnotherUsersSender : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = velmo::test::secondUserUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    link->setIsInterfaceUp(false);
    link->stopSocket();
    if (sender) sender->stop();
  }
  // As in the plug-in's other link tests: once the lock is free the retry is
  // posted; running the main queue arms it.
  void armRetry() {
    static_cast<void>(link->port());
    drainMainQueue();
  }

  os::LogCapture log;
  std::shared_ptr<CDrexVDriverInterface> link = CDrexVDriverInterface::init();
  std::unique_ptr<velmo::sender::ReferenceSender> sender;
};

TEST_F(PlugInLinkAndAnotherUsersSender, IsDroppedUntilThisUsersSenderHasThePort) {
  dispatch::TestClock clock;
  auto other = std::make_unique<ForeignSender>(8001);
  ASSERT_TRUE(other->listening());

  link->ownerAppName.store(std::make_shared<const std::string>("Zoom"));
  link->startInterface();
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(log.waitFor(kDroppedLine, attempt)) << "frames taken: " << link->payloadsQueued();
    ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Start Interface 1", attempt));
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(*link->messageToShow.load(), "Velmo is not Running.");
    armRetry();
    clock.advance(20s);
    drainMainQueue();
  }
  ASSERT_TRUE(log.waitFor(kDroppedLine, 3));
  EXPECT_EQ(link->payloadsQueued(), 0u);
  ASSERT_TRUE(other->waitForConnections(3, 10s));
  EXPECT_EQ(other->handshakes(), 0u);
  other.reset();

  sender = std::make_unique<velmo::sender::ReferenceSender>(velmo::test::quietOptions());
  std::string error;
  ASSERT_TRUE(sender->start(&error)) << error;
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Start Interface 1", 3));
  armRetry();
  clock.advance(20s);
  drainMainQueue();
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  EXPECT_TRUE(eventually([&] { return link->payloadsQueued() > 0; }));
  EXPECT_TRUE(link->isConnected());
  EXPECT_EQ(log.count(kDroppedLine), 3u);
}

}  // namespace
