// The plug-in's link client against a scripted socket: what no real sender
// can be made to do on demand.

#include "plugin/link/CDrexVDriverInterface.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/FrameSelection.h"
#include "framelink/FrameLink.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/net/test/FakeGCDAsyncSocket.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/support/Eventually.h"

using velmo::test::eventually;
using EventKind = SocketEventChannel::EventKind;

namespace {

std::string utcStamp() {
  NSDateFormatter formatter;
  formatter.setDateFormat(std::string(framelink::kDateStampPattern));
  formatter.setTimeZone(*NSTimeZone::timeZoneWithAbbreviation("UTC"));
  return formatter.stringFromDate(NSDate::date());
}

std::string header(std::int32_t length) {
  const framelink::Bytes bytes = framelink::dataHeader(length);
  return std::string(bytes.begin(), bytes.end());
}

class PlugInLinkScripted : public ::testing::Test {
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
  // The client's handlers run under its lock: once it is free again, the
  // event in hand has been handled completely.
  void settle() { static_cast<void>(link->port()); }
  // Connects the socket and runs the handshake up to the first header read.
  static void greet(FakeGCDAsyncSocket& socket) {
    ASSERT_TRUE(socket.acceptConnect());
    ASSERT_TRUE(eventually([&] { return socket.outstandingRead() == 25u; }));
    socket.feed("ABCD_00.00.00.00_" + utcStamp());
    ASSERT_TRUE(eventually([&] { return socket.outstandingRead() == 5u; }));
  }

  dispatch::TestClock clock;
  os::LogCapture log;
  std::shared_ptr<CDrexVDriverInterface> link = CDrexVDriverInterface::init();
};

// A read that waits for the client's lock while the stream stops (and starts
// again) belongs to a link that is gone.
struct LateRead {
  const char* name;
  int stepsBefore;    // of connect, version reply, data header
  std::string bytes;  // what the sender sends for the read
  bool restart;       // the stream starts again at once; otherwise it stays stopped
};

void PrintTo(const LateRead& read, std::ostream* out) { *out << read.name; }

class PlugInLinkLateRead : public PlugInLinkScripted, public ::testing::WithParamInterface<LateRead> {};

TEST_P(PlugInLinkLateRead, ChangesNothingOfTheLinkThatFollows) {
  const LateRead& c = GetParam();
  link->startSocket();
  auto old = FakeGCDAsyncSocket::last();
  ASSERT_TRUE(old->acceptConnect());
  ASSERT_TRUE(eventually([&] { return old->outstandingRead() == 25u; }));
  if (c.stepsBefore >= 2) {
    old->feed("ABCD_00.00.00.00_" + utcStamp());
    ASSERT_TRUE(eventually([&] { return old->outstandingRead() == 5u; }));
  }
  if (c.stepsBefore >= 3) {
    old->feed(header(100));
    ASSERT_TRUE(eventually([&] { return old->outstandingRead() == 100u; }));
  }
  auto handled = old->runBeforeNext(EventKind::read, [&] {
    link->setIsInterfaceUp(c.restart);
    link->stopSocket();
    if (c.restart) link->startSocket();
  });
  old->feed(c.bytes);
  ASSERT_TRUE(eventually([&] { return handled->load(); }));

  // The stop's own disconnect empties the queue again later; the line shows
  // whether the late payload went in at all.
  EXPECT_EQ(log.count("DrexVideoData: IN enqueue count 1"), 0u);
  EXPECT_FALSE(link->DataReceived());
  EXPECT_EQ(link->mDataQueueObj.count(), 0);
  if (!c.restart) {
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
    return;
  }
  auto next = FakeGCDAsyncSocket::last();
  ASSERT_NE(next, old);
  EXPECT_TRUE(next->writes().empty()) << "nothing is sent before the new connection is made";
  EXPECT_EQ(next->queuedReads(), 0u) << "a read issued now would be a second one";
  ASSERT_NO_FATAL_FAILURE(greet(*next));
  EXPECT_EQ(next->writes().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Reads, PlugInLinkLateRead,
                         ::testing::Values(LateRead{"VersionReplyWhileRestarting", 1, "ABCD_00.00.00.00_" + utcStamp(),
                                                    true},
                                           LateRead{"HeaderWhileRestarting", 2, header(100), true},
                                           LateRead{"PayloadWhileRestarting", 3, std::string(100, 'p'), true},
                                           LateRead{"PayloadWhileStopping", 3, std::string(100, 'p'), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlugInLinkScripted, ALateDisconnectOfAnEarlierSocketLeavesTheCurrentLinkAlone) {
  struct Case {
    const char* name;
    void (*end)(CDrexVDriverInterface&, FakeGCDAsyncSocket&);
    bool restartInHandOver;  // the late event is the earlier socket's own end, not the drop's
  };
  const Case cases[] = {
      {"the drop's event after a new start",
       [](CDrexVDriverInterface& l, FakeGCDAsyncSocket&) {
         l.setIsInterfaceUp(false);
         l.stopSocket();
       },
       false},
      {"the sender's close of a socket replaced meanwhile",
       [](CDrexVDriverInterface&, FakeGCDAsyncSocket& f) { f.closeByPeer(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link->startSocket();
    auto old = FakeGCDAsyncSocket::last();
    ASSERT_NO_FATAL_FAILURE(greet(*old));
    std::shared_ptr<FakeGCDAsyncSocket> next;
    CDrexVDriverInterface::Text message;
    auto handled = old->runBeforeNext(EventKind::disconnected, [&] {
      if (c.restartInHandOver) link->stopSocket();
      link->setIsInterfaceUp(true);
      link->startSocket();
      next = FakeGCDAsyncSocket::last();
      ASSERT_TRUE(next->acceptConnect());
      ASSERT_TRUE(eventually([&] { return link->isConnected(); }));
      message = link->messageToShow.load();
    });
    c.end(*link, *old);
    ASSERT_TRUE(eventually([&] { return handled->load(); }));
    ASSERT_TRUE(next);
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(link->messageToShow.load(), message) << "the text of the current link stays";
    EXPECT_FALSE(next->isDropped());
    link->setIsInterfaceUp(false);
    link->stopSocket();
  }
}

// Every end of the current socket is handled alike: the link is reset and,
// while the stream wants it, tried again 20 s later, whatever the error.
struct DropCase {
  const char* name;
  bool connectedFirst;
  NSError error;
  bool interfaceUp;  // the stream still wants the link when it ends
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

class PlugInLinkDrop : public PlugInLinkScripted, public ::testing::WithParamInterface<DropCase> {};

TEST_P(PlugInLinkDrop, IsRetriedAfterTwentySecondsWhileTheStreamWantsTheLink) {
  const DropCase& c = GetParam();
  link->startSocket();
  auto socket = FakeGCDAsyncSocket::last();
  if (c.connectedFirst) {
    ASSERT_NO_FATAL_FAILURE(greet(*socket));
    socket->feed(header(100) + std::string(100, 'p'));
    ASSERT_TRUE(eventually([&] { return link->DataReceived(); }));
  }
  link->setIsInterfaceUp(c.interfaceUp);
  ASSERT_TRUE(socket->failWith(c.error));
  // Logged under the client's lock, which settle() then waits for.
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Severver class" + c.error.description()));
  settle();
  EXPECT_FALSE(link->isConnected());
  EXPECT_FALSE(link->DataReceived());
  EXPECT_EQ(link->mDataQueueObj.count(), 0);
  const auto message = link->messageToShow.load();
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "Velmo is not Running.");
  EXPECT_TRUE(eventually([&] { return socket->isDropped(); }));

  velmo::test::drainMainQueue();  // arms the start on the main run loop, if any
  if (!c.interfaceUp) {
    clock.advance(std::chrono::seconds(60));
    velmo::test::drainMainQueue();
    EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u) << "started again for a stopped stream";
    EXPECT_EQ(log.count("DrexVideoData: Start Connetion ----------- "), 1u);
    return;
  }
  clock.advance(std::chrono::seconds(20) - std::chrono::milliseconds(1));
  velmo::test::drainMainQueue();
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u) << "started early";
  clock.advance(std::chrono::milliseconds(1));
  velmo::test::drainMainQueue();
  ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), 2u) << "not started again after 20 s";
  ASSERT_NO_FATAL_FAILURE(greet(*FakeGCDAsyncSocket::last()));
  EXPECT_TRUE(link->isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, PlugInLinkDrop,
    ::testing::Values(
        DropCase{"AttemptRefused", false, {NSPOSIXErrorDomain, 61, "Connection refused"}, true},
        DropCase{
            "AttemptTimedOut", false, {GCDAsyncSocketErrorDomain, 3, "Attempt to connect to host timed out"}, true},
        DropCase{"ClosedBySender", true, {GCDAsyncSocketErrorDomain, 7, "Socket closed by remote peer"}, true},
        DropCase{"ResetBySender", true, {NSPOSIXErrorDomain, 54, "Connection reset by peer"}, true},
        DropCase{"TimedOut", true, {NSPOSIXErrorDomain, 60, "Operation timed out"}, true},
        DropCase{"OtherSocketError", true, {GCDAsyncSocketErrorDomain, 8, "Socket error"}, true},
        DropCase{"ResetWhileTheStreamIsStopped", true, {NSPOSIXErrorDomain, 54, "Connection reset by peer"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlugInLinkScripted, TheStreamsOwnStopIsNotRetried) {
  link->startSocket();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*socket));
  auto handled = socket->runBeforeNext(EventKind::disconnected, [] {});
  link->stopInterface();
  ASSERT_TRUE(eventually([&] { return handled->load(); })) << "the drop's disconnect was not told";
  velmo::test::drainMainQueue();
  clock.advance(std::chrono::seconds(60));
  velmo::test::drainMainQueue();
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u) << "started again after the stream's stop";
  EXPECT_EQ(log.count("DrexVideoData: Start Connetion ----------- "), 1u);
}

TEST_F(PlugInLinkScripted, StreamingAfterAStopHoldsNoMoreThanNineAndATickStartsFromTheNewestFour) {
  link->startSocket();
  ASSERT_TRUE(FakeGCDAsyncSocket::last()->refuse());
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Start Interface 1"));
  settle();
  velmo::test::drainMainQueue();  // arms the 20-second start on the main run loop
  link->setIsInterfaceUp(false);
  link->stopSocket();  // the stream stops; the start armed before still connects
  clock.advance(std::chrono::seconds(20));
  velmo::test::drainMainQueue();
  ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), 2u);
  auto late = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*late));
  const std::uint64_t before = link->payloadsQueued();
  for (int i = 0; i < 300; ++i) late->feed(header(1000) + std::string(1000, static_cast<char>(i)));
  ASSERT_TRUE(eventually([&] { return link->payloadsQueued() == before + 300; }));
  settle();
  EXPECT_EQ(late->readBuffersHeld(), 9u);
  EXPECT_EQ(link->mDataQueueObj.count(), 300);
  FrameSelection selection;
  auto taken = link->mDataQueueObj.dequeue(selection);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->bytes()[0], static_cast<std::uint8_t>(296));
  taken.reset();
  link->mDataQueueObj.clear();
  EXPECT_FALSE(link->mDataQueueObj.dequeue());
  // The hand-over of the last read lets go of its buffer just after the handler.
  EXPECT_TRUE(eventually([&] { return late->readBuffersHeld() == 0; }));
}

// A sender that repeats a tiny payload without end: each kind of line of a
// header or a payload is written for the first hundred in a second (two
// hundred for the read line, which both reads of a payload write), the rest
// are counted, and the count comes before the next line that gets through,
// or at the link's reset.
TEST_F(PlugInLinkScripted, AFloodOfTinyPayloadsWritesABurstASecondAndCountsTheRest) {
  link->startSocket();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*socket));
  auto feedAndSettle = [&](int payloads) {
    const std::uint64_t before = link->payloadsQueued();
    for (int i = 0; i < payloads; ++i) socket->feed(header(1) + "x");
    ASSERT_TRUE(eventually([&] { return link->payloadsQueued() == before + payloads; }));
    settle();
  };
  ASSERT_NO_FATAL_FAILURE(feedAndSettle(1000));
  for (const char* line : {"DrexVideo: read data  1", "DrexVideoData:  Here packetTypeData  is 2",
                           "DrexVideoData:  data length is here chunk size  1", "DrexVideo: data length 1",
                           "DrexVideoData: didReadData  length .......... 5"}) {
    EXPECT_EQ(log.count(line), 100u) << line;
  }
  // The version reply's read was the first of the two hundred.
  EXPECT_EQ(log.count("DrexVideoData: didReadData  length .......... 1"), 99u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(feedAndSettle(1));
  EXPECT_EQ(log.count("DrexVideo: read data (900 more held back)"), 1u);
  EXPECT_EQ(log.count("DrexVideoData: didReadData  length .......... (1801 more held back)"), 1u);
  EXPECT_EQ(log.count("DrexVideo: read data  1"), 101u);

  ASSERT_NO_FATAL_FAILURE(feedAndSettle(150));
  link->stopSocket();
  EXPECT_EQ(log.count("DrexVideo: read data (51 more held back)"), 1u) << "told at the reset";
}

TEST(PlugInLinkWithFakeSocket, AConnectCallThatFailsAtOnceRetriesInFiveSecondsOnTheCallersRunLoop) {
  FakeGCDAsyncSocket::install();
  FakeGCDAsyncSocket::setConnectFailure(NSError{GCDAsyncSocketErrorDomain, 2, "Invalid host parameter"});
  dispatch::TestClock clock;
  os::LogCapture log;
  auto link = CDrexVDriverInterface::init();
  link->setIsInterfaceUp(true);

  // The calling thread runs its own loop: the retry must come there.
  std::atomic<bool> quit{false};
  std::atomic<int> starts{0};
  std::thread caller([&] {
    link->startSocket();
    starts = 1;
    while (!quit) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.005, false);
  });
  ASSERT_TRUE(velmo::test::eventually([&] { return starts.load() == 1; }));
  EXPECT_EQ(log.count("DrexVideoData: eror In Start Connection----------- Error Domain=GCDAsyncSocketErrorDomain "
                      "Code=2 \"Invalid host parameter\" UserInfo={NSLocalizedDescription=Invalid host parameter}"),
            1u);
  const auto message = link->messageToShow.load();
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "Velmo is not Running.");
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);

  ASSERT_TRUE(clock.step(std::chrono::milliseconds(4999)));
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
  // The step waits for the caller's loop to run the retry.
  ASSERT_TRUE(clock.step(std::chrono::milliseconds(1)));
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 2u);
  // Not on the main thread's loop: nothing is left for it.
  velmo::test::drainMainQueue();
  EXPECT_EQ(log.count("DrexVideoData: Start Connetion ----------- "), 2u);

  quit = true;
  caller.join();
  link->setIsInterfaceUp(false);
  FakeGCDAsyncSocket::setConnectFailure(std::nullopt);
  FakeGCDAsyncSocket::uninstall();
}

}  // namespace
