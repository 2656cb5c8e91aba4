// The extension's link client when the sender at the port is not this
// user's, against a scripted socket that says who holds the other end.

#include <gtest/gtest.h>
#include <unistd.h>

#include "extension/link/NetworkLayer.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/net/test/FakeGCDAsyncSocket.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"
#include "platform/os/test/Capture.h"
#include "tests/support/Eventually.h"

using namespace std::chrono_literals;
using velmo::test::drainMainQueue;

namespace {

// A uid that is not the test's own, even when the test happens to run as 54321.
const uid_t kStranger = ::geteuid() == 54321 ? 54322 : 54321;

struct OwnerCase {
  const char* name;
  // Either a uid, or no uid and a text saying why it could not be found; that text ends up in the
  // log line.
  velmo::SocketOwner owner;
  std::string line;  // the one line that names the reason
};

class NetworkLayerPeerOwner : public ::testing::TestWithParam<OwnerCase> {
 protected:
  // The link already exists but opens its socket only in startConnect(), so installing the fake
  // here is early enough. The link is stopped before the fake is taken away again.
  void SetUp() override { FakeGCDAsyncSocket::install(); }
  void TearDown() override {
    link->stopConnect();
    FakeGCDAsyncSocket::uninstall();
  }
  // Waits for the client's lock, under which the retry is armed after its log line, so the clock
  // is not moved too soon.
  void settle() { static_cast<void>(link->currentChunkSize()); }

  dispatch::TestClock clock;
  os::LogCapture log;
  os::OutputCapture out{os::standardOutput()};
  std::shared_ptr<NetworkLayer> link = NetworkLayer::make();
};

TEST_P(NetworkLayerPeerOwner, IsRefusedBeforeTheHandshakeAndTriedAgainAfterFiveSeconds) {
  // Set before the connection is accepted, since that is when the client looks at who holds the
  // other end.
  FakeGCDAsyncSocket::setPeerOwner(GetParam().owner);
  link->startConnect();
  auto first = FakeGCDAsyncSocket::last();
  ASSERT_TRUE(first && first->acceptConnect());
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 5.000000"));
  settle();
  EXPECT_EQ(log.count(GetParam().line), 1u);
  // A refused owner is logged with 61, like a port nobody listens on, and gets the same
  // five-second retry instead of the twenty seconds that follow a lost link.
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====socketDidDisconnect 61"), 1u);
  EXPECT_TRUE(first->writes().empty());  // not even the authentication
  EXPECT_EQ(first->outstandingRead(), std::nullopt);
  // The drop may come after the log lines, so it is waited for and not read once.
  EXPECT_TRUE(velmo::test::eventually([&] { return first->isDropped(); }));
  EXPECT_FALSE(link->isConnected);  // the pump keeps "CONNECTING I..."

  // This user's sender has the port by the next attempt.
  FakeGCDAsyncSocket::setPeerOwner(velmo::SocketOwner{::geteuid(), {}});
  // One millisecond short of five seconds must not bring a second socket; the next millisecond
  // must.
  clock.advance(4999ms);
  drainMainQueue();
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
  clock.advance(1ms);
  drainMainQueue();
  ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), 2u);
  auto second = FakeGCDAsyncSocket::last();
  ASSERT_TRUE(second->acceptConnect());
  // The accepted socket gets what the refused one did not: one write and a pending read.
  ASSERT_TRUE(velmo::test::eventually([&] { return second->outstandingRead() == 25u; }));
  EXPECT_TRUE(link->isConnected);
  EXPECT_EQ(second->writes().size(), 1u);
  // Still one line, so the second attempt was not refused.
  EXPECT_EQ(log.count(GetParam().line), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, NetworkLayerPeerOwner,
    ::testing::Values(
        OwnerCase{"AnotherUser", velmo::SocketOwner{kStranger, {}},
                  "DrexVieoDataNew:osStatus =====sender of another user refused: uid " + std::to_string(kStranger)},
        OwnerCase{
            "Unknown", velmo::SocketOwner{std::nullopt, "no such connection on this machine"},
            "DrexVieoDataNew:osStatus =====sender of an unknown user refused: no such connection on this machine"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
