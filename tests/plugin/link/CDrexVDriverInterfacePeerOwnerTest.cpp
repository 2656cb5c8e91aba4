// The plug-in's link client when the sender at the port is not this user's,
// against a scripted socket that says who holds the other end.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/dispatch/test/TestClock.h"
#include "platform/net/test/FakeGCDAsyncSocket.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "plugin/link/CDrexVDriverInterface.h"
#include "tests/support/Eventually.h"

using namespace std::chrono_literals;
using velmo::test::drainMainQueue;
using velmo::test::eventually;

namespace {

const uid_t kStranger = ::geteuid() == 54321 ? 54322 : 54321;

struct OwnerCase {
  const char* name;
  velmo::SocketOwner owner;
  std::string line;  // the one line that names the reason
};

class PlugInLinkPeerOwner : public ::testing::TestWithParam<OwnerCase> {
 protected:
  void SetUp() override {
    FakeGCDAsyncSocket::install();
    link->setIsInterfaceUp(true);
  }
  void TearDown() override {
    link->setIsInterfaceUp(false);
    link->stopSocket();
    FakeGCDAsyncSocket::uninstall();
  }
  void armRetry() {
    static_cast<void>(link->port());
    drainMainQueue();
  }

  dispatch::TestClock clock;
  os::LogCapture log;
  std::shared_ptr<CDrexVDriverInterface> link = CDrexVDriverInterface::init();
};

TEST_P(PlugInLinkPeerOwner, IsDroppedBeforeTheHandshakeAndTriedAgainAfterTwentySeconds) {
  FakeGCDAsyncSocket::setPeerOwner(GetParam().owner);
  link->startSocket();
  auto first = FakeGCDAsyncSocket::last();
  ASSERT_TRUE(first && first->acceptConnect());
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Start Interface 1"));
  EXPECT_EQ(log.count(GetParam().line), 1u);
  EXPECT_TRUE(first->writes().empty());  // not even the authentication
  EXPECT_EQ(first->outstandingRead(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return first->isDropped(); }));
  EXPECT_FALSE(link->isConnected());  // the pump keeps "CONNECTING I..."
  EXPECT_EQ(*link->messageToShow.load(), "Velmo is not Running.");

  // This user's sender has the port by the next attempt.
  FakeGCDAsyncSocket::setPeerOwner(velmo::SocketOwner{::geteuid(), {}});
  armRetry();
  clock.advance(19999ms);
  drainMainQueue();
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
  clock.advance(1ms);
  drainMainQueue();
  ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), 2u);
  auto second = FakeGCDAsyncSocket::last();
  ASSERT_TRUE(second->acceptConnect());
  ASSERT_TRUE(eventually([&] { return second->outstandingRead() == 25u; }));
  EXPECT_TRUE(link->isConnected());
  EXPECT_EQ(second->writes().size(), 1u);
  EXPECT_EQ(log.count(GetParam().line), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PlugInLinkPeerOwner,
    ::testing::Values(OwnerCase{"AnotherUser", velmo::SocketOwner{kStranger, {}},
                                "DrexVideoData: sender of another user (uid " + std::to_string(kStranger) +
                                    "), dropping the link"},
                      OwnerCase{"Unknown", velmo::SocketOwner{std::nullopt, "no such connection on this machine"},
                                "DrexVideoData: sender of an unknown user (no such connection on this machine), "
                                "dropping the link"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
