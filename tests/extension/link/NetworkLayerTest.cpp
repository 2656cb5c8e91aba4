// The extension's link client against a scripted socket: what no real sender
// can be made to do on demand.

#include <gtest/gtest.h>

#include "extension/link/NetworkLayer.h"
#include "framelink/FrameLink.h"
#include "platform/dispatch/DispatchClock.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/net/test/FakeGCDAsyncSocket.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"
#include "tests/support/Eventually.h"

using velmo::test::eventually;

namespace {

class NetworkLayerWithFakeSocket : public ::testing::Test {
 protected:
  void SetUp() override { FakeGCDAsyncSocket::install(); }
  void TearDown() override {
    link->stopConnect();
    FakeGCDAsyncSocket::setConnectFailure(std::nullopt);
    FakeGCDAsyncSocket::uninstall();
  }
  // Whatever the client does next happens under its lock: once the lock is
  // free again, the event has been handled completely.
  void settle() { static_cast<void>(link->currentChunkSize()); }

  dispatch::TestClock clock;
  os::LogCapture log;
  os::OutputCapture out{os::standardOutput()};
  std::shared_ptr<NetworkLayer> link = NetworkLayer::make();
};

TEST_F(NetworkLayerWithFakeSocket, WritesTheHandshakeInItsOrderAndWidths) {
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_TRUE(socket);
  ASSERT_EQ(socket->connectCalls().size(), 1u);
  EXPECT_EQ(socket->connectCalls()[0].host, "127.0.0.1");
  EXPECT_EQ(socket->connectCalls()[0].port, 8001);
  EXPECT_LT(socket->connectCalls()[0].timeout, 0);  // no time-out
  ASSERT_TRUE(socket->acceptConnect());
  ASSERT_TRUE(eventually([&] { return socket->outstandingRead() == 25u; }));
  NSDateFormatter formatter;
  formatter.setDateFormat("yyyyMMdd");
  const std::string stamp = formatter.stringFromDate(NSDate::date());
  socket->feed("ABCD_00.00.00.00_" + stamp);
  ASSERT_TRUE(eventually([&] { return socket->outstandingRead() == 5u; }));
  const auto writes = socket->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(std::string(writes[0].begin(), writes[0].end()),
            "KQDR_" + std::string(framelink::kExtensionDriverVersion) + "_" + stamp);
  EXPECT_EQ(writes[1], (std::vector<std::uint8_t>{0x0F, 0, 0, 0}));
  EXPECT_EQ(std::string(writes[2].begin(), writes[2].end()), "KQAppName_Other");
}

TEST_F(NetworkLayerWithFakeSocket, AConnectCallThatFailsAtOnceIsReportedAndNotRetried) {
  FakeGCDAsyncSocket::setConnectFailure(NSError{GCDAsyncSocketErrorDomain, 1, "Attempting to connect while connected"});
  link->startConnect();
  EXPECT_TRUE(out.waitFor("Attempting to connect while connected"));
  clock.advance(std::chrono::seconds(60));
  velmo::test::drainMainQueue();
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====connectionRetry"), 1u);
}

TEST_F(NetworkLayerWithFakeSocket, OnlyRefusalsAndClosesAreRetried) {
  struct Case {
    NSError error;
    std::optional<const char*> retryLine;
  };
  const Case cases[] = {
      {{NSPOSIXErrorDomain, 61, "Connection refused"}, "DrexVieoDataNew:osStatus =====connectionRetry 5.000000"},
      {{GCDAsyncSocketErrorDomain, 7, "Socket closed by remote peer"},
       "DrexVieoDataNew:osStatus =====connectionRetry 20.000000"},
      {{NSPOSIXErrorDomain, 54, "Connection reset by peer"}, std::nullopt},
      {{GCDAsyncSocketErrorDomain, 3, "Attempt to connect to host timed out"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.code);
    log.clear();
    const std::size_t sockets = FakeGCDAsyncSocket::instances().size();
    link->startConnect();
    auto socket = FakeGCDAsyncSocket::last();
    ASSERT_TRUE(socket->acceptConnect());
    ASSERT_TRUE(eventually([&] { return link->isConnected.load(); }));
    ASSERT_TRUE(socket->failWith(c.error));
    const std::string disconnectLine = "DrexVieoDataNew:osStatus =====socketDidDisconnect " + std::to_string(c.error.code);
    ASSERT_TRUE(log.waitFor(disconnectLine));
    settle();
    EXPECT_FALSE(link->isConnected);
    EXPECT_EQ(c.retryLine.has_value(), log.count(c.retryLine.value_or("")) == 1);
    clock.advance(std::chrono::seconds(20));
    velmo::test::drainMainQueue();
    EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), sockets + (c.retryLine ? 2 : 1));
    link->stopConnect();
  }
}

}  // namespace
