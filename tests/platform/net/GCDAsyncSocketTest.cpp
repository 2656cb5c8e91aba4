// The Asio socket against a listener on the loopback interface.

#include "platform/net/GCDAsyncSocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/test/TestClock.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/platform/net/TestListener.h"
#include "tests/support/InheritedSockets.h"

namespace {

using velmo::test::RecordingDelegate;
using velmo::test::SocketEvent;
using velmo::test::TestListener;
using velmo::test::TestPeer;
using Kind = SocketEvent::Kind;

// Drives a real socket against a listener in the same process and compares the events a recording
// delegate collects with the exact sequence expected. A test calls the socket on its own thread,
// the peer end sends, reads or closes, and the events arrive on the delegate queue, so tests wait
// on the delegate before they look. Where an extra event would be an error, the serial queue is
// drained first, so that one already queued behind the awaited event is recorded too. Expected
// counts are written as 1 + n, the 1 being the connected event.
constexpr const char* kQueueLabel = "net.test.delegate";

// Byte i is the low eight bits of (i * 131 + seed) / 8: with seed 0 the first bytes are 0, 16, 32,
// 49. Neighbouring bytes differ by 16 or 17, so data shifted by one byte does not compare equal.
// The sequence repeats every 2048 bytes, and seeds below 8 all start with a 0.
std::vector<std::uint8_t> pattern(std::size_t length, unsigned seed = 0) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return bytes;
}

NSDataRef dataOf(const std::vector<std::uint8_t>& bytes) { return NSData::dataWithBytes(bytes.data(), bytes.size()); }

// Reduces events to their kinds, so that one ElementsAre checks order, number and the absence of
// extras together.
std::vector<Kind> kindsOf(const std::vector<SocketEvent>& events) {
  std::vector<Kind> kinds;
  for (const auto& event : events) kinds.push_back(event.kind);
  return kinds;
}

// Everything queued on the serial delegate queue so far has run.
void drain(const dispatch_queue_t& queue) {
  // Works because a serial queue runs the empty block after everything queued before it. On a
  // concurrent queue it would not wait for the other blocks, and called from the queue itself it
  // would deadlock.
  dispatch_sync(queue, [] {});
}

class GCDAsyncSocketTest : public ::testing::Test {
 protected:
  // The factory setting belongs to the class, not to one socket, so it is cleared before each test
  // to keep one left by an earlier test out of create().
  void SetUp() override { GCDAsyncSocket::setFactoryForTesting(nullptr); }

  // A socket connected to `listener`, the peer side, and the connected event seen.
  void connect(TestListener& listener, double timeout = -1) {
    // The helper returns void because the ASSERT macros can be used only in functions that do.
    socket = GCDAsyncSocket::create(delegate, queue);
    NSError error;
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", listener.port(), timeout, &error)) << error.description();
    peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    // Waiting here makes the connected event the first one recorded, which the later counts of 1 +
    // n rely on.
    ASSERT_TRUE(delegate->waitFor(Kind::connected));
  }

  // Members are destroyed in reverse order: the peer end first, then the socket, then the
  // delegate. A test may replace the queue, but has to do so before it creates the socket.
  dispatch_queue_t queue = dispatch_queue_create(kQueueLabel, DISPATCH_QUEUE_SERIAL);
  // This reference is what keeps the delegate alive: create() also accepts a weak pointer, and a
  // socket works on after its delegate is gone.
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  GCDAsyncSocketRef socket;
  TestPeer peer;
};

TEST_F(GCDAsyncSocketTest, ConnectReportsHostAndPortOnTheDelegateQueue) {
  TestListener listener;
  connect(listener);
  const auto events = delegate->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].socket, socket.get());
  EXPECT_EQ(events[0].host, "127.0.0.1");
  EXPECT_EQ(events[0].port, listener.port());
  EXPECT_EQ(events[0].queueLabel, kQueueLabel);
  EXPECT_TRUE(socket->isConnected());
  // MatchesRegex has to match the whole string, so text before or after the angle brackets fails
  // too.
  EXPECT_THAT(socket->description(), ::testing::MatchesRegex("<GCDAsyncSocket: 0x[0-9a-f]+>"));
}

// The plug-in's link lives in other people's processes: a program such a
// process starts must not keep the link open after the plug-in drops it.
TEST_F(GCDAsyncSocketTest, TheConnectionIsNotHandedToProgramsTheProcessStarts) {
  TestListener listener;
  connect(listener);
  // Asked while the connection is still open, so an empty list cannot come from a socket that was
  // already closed.
  EXPECT_EQ(velmo::test::socketsInheritedByChildren(), std::vector<std::string>{});
}

TEST_F(GCDAsyncSocketTest, WritesGoOutWholeInTheOrderIssuedAlsoWhenIssuedWhileConnecting) {
  TestListener listener;
  socket = GCDAsyncSocket::create(delegate, queue);
  // The small writes surround one of 3,000,000 bytes, of which a single send may take only a part.
  // The one-byte write behind it must not overtake the remainder.
  const std::vector<std::vector<std::uint8_t>> writes = {pattern(25, 1), pattern(4, 2), pattern(3'000'000, 3),
                                                         pattern(1, 4)};
  ASSERT_TRUE(socket->connectToHost("127.0.0.1", listener.port(), nullptr));
  // Runs before the peer accepts and without waiting for the connected event, so writes may be
  // queued while the connection is still being made. The tags 0 to 3 record the order of issue.
  for (std::size_t i = 0; i < writes.size(); ++i) socket->writeData(dataOf(writes[i]), -1, static_cast<long>(i));
  peer = listener.accept();
  ASSERT_TRUE(peer.valid());
  for (const auto& expected : writes) {
    const auto received = peer.readExact(expected.size());
    ASSERT_TRUE(received);
    ASSERT_TRUE(*received == expected);
  }
  // The peer having the bytes does not mean the write events have run yet, hence the wait for 1 +
  // 4 events.
  ASSERT_TRUE(delegate->waitForCount(1 + writes.size()));
  const auto written = delegate->eventsOf(Kind::write);
  ASSERT_EQ(written.size(), writes.size());
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i].tag, static_cast<long>(i));
  // Although the writes were issued without waiting for it, the connected event still has to be
  // the first.
  EXPECT_EQ(delegate->events().front().kind, Kind::connected);
}

// Reads deliver exactly their length, in stream order, however the peer's
// bytes are cut up.
struct ReadCase {
  const char* name;
  // Lengths in order of issue; the index of a length is also the tag of its read.
  std::vector<std::size_t> reads;
  std::vector<std::size_t> fragments;  // the peer's writes, repeated until all bytes are sent
  bool issuedFromHandler;              // each read issued by the previous event's handler, as the link does
};

// Adds the parameter to the fixture, so that connect() and the delegate serve each case with fresh
// members.
class ExactReads : public GCDAsyncSocketTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ExactReads, DeliverExactlyTheRequestedBytesInStreamOrder) {
  const ReadCase& c = GetParam();
  const std::size_t total = std::accumulate(c.reads.begin(), c.reads.end(), std::size_t{0});
  const auto stream = pattern(total, 7);
  // Atomic because the counter is advanced on the delegate queue when reads are issued from the
  // handler, and on the test's thread otherwise.
  std::atomic<std::size_t> next{0};
  // Issues the next read of the list and does nothing once the list is used up. The event of the
  // last read calls it too in handler mode, and that call ends the chain.
  auto issueNext = [&](const GCDAsyncSocketRef& sock) {
    const std::size_t i = next++;
    if (i < c.reads.size()) sock->readDataToLength(c.reads[i], -1, static_cast<long>(i));
  };
  if (c.issuedFromHandler) {
    // Set before connect(), because the connected event issues the first read; a handler installed
    // later could miss it and the chain would never start.
    delegate->onEvent = [&](const GCDAsyncSocketRef& sock, const SocketEvent& e) {
      if (e.kind == Kind::connected || e.kind == Kind::read) issueNext(sock);
    };
  }
  TestListener listener;
  connect(listener);
  if (!c.issuedFromHandler) {
    for (std::size_t i = 0; i < c.reads.size(); ++i) issueNext(socket);
  }
  std::size_t sent = 0;
  // The list of fragments must not be empty, and must hold a length above zero, or the loop would
  // not end. For reads of 7, 9 and 2 bytes with fragments 3, 10, 3 the peer sends 3, 10, 3 and
  // then 2, the last one cut to what is left of 18. The first read then ends inside the second
  // fragment, and the second read ends exactly with the third.
  for (std::size_t f = 0; sent < total; ++f) {
    const std::size_t length = std::min(c.fragments[f % c.fragments.size()], total - sent);
    ASSERT_TRUE(peer.writeAll(std::span(stream).subspan(sent, length)));
    sent += length;
  }
  ASSERT_TRUE(delegate->waitForCount(1 + c.reads.size()));
  const auto reads = delegate->eventsOf(Kind::read);
  ASSERT_EQ(reads.size(), c.reads.size());
  // Where the current read should start in the stream; comparing from there shows lost, repeated
  // or swapped bytes that the lengths alone would not.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].tag, static_cast<long>(i));
    ASSERT_EQ(reads[i].data.size(), c.reads[i]);
    EXPECT_TRUE(std::equal(reads[i].data.begin(), reads[i].data.end(), stream.begin() + offset)) << "read " << i;
    offset += c.reads[i];
  }
}

// The 40-byte case covers all four reads (5 + 5 + 5 + 25) with one write, so the later reads must
// be served from bytes that may have arrived already. The last case goes round its three fragments
// almost five times to send 3,686,410 bytes, and its final write is cut from 700,001 to 558,706.
INSTANTIATE_TEST_SUITE_P(
    Fragments, ExactReads,
    ::testing::Values(ReadCase{"OneByteAtATime", {5, 3, 25}, {1}, true},
                      ReadCase{"OneWriteServesSeveralQueuedReads", {5, 5, 5, 25}, {40}, false},
                      ReadCase{"ReadsSpanFragmentBoundaries", {7, 9, 2}, {3, 10, 3}, true},
                      ReadCase{"FramesInOddFragments", {5, 1'843'200, 5, 1'843'200}, {65'537, 3, 700'001}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The peer closing is reported as the socket layer's code 7, whether or not a
// read is waiting; unread bytes do not hide the close.
struct PeerCloseCase {
  const char* name;
  // The read asks for 100 bytes, so bytesBeforeClose has to stay below that; otherwise the read
  // would complete and add a read event.
  bool readOutstanding;
  std::size_t bytesBeforeClose;  // sent by the peer and never asked for (without a read)
};

// The cases combine a waiting read or none with bytes sent before the close or none.
class PeerClose : public GCDAsyncSocketTest, public ::testing::WithParamInterface<PeerCloseCase> {};

TEST_P(PeerClose, ReportsClosedByRemotePeer) {
  const PeerCloseCase& c = GetParam();
  TestListener listener;
  connect(listener);
  if (c.readOutstanding) socket->readDataToLength(100, -1, 0);
  if (c.bytesBeforeClose > 0) {
    ASSERT_TRUE(peer.writeAll(pattern(c.bytesBeforeClose)));
  }
  peer.close();
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  // waitFor returns once the disconnect is recorded; draining lets a second event queued behind it
  // show up in the comparison below.
  drain(queue);
  const auto events = delegate->events();
  // No read event may appear, not even when 10 of the 100 bytes came: a part of a read is not
  // delivered.
  EXPECT_THAT(kindsOf(events), ::testing::ElementsAre(Kind::connected, Kind::disconnected));
  const SocketEvent& last = events.back();
  EXPECT_EQ(last.socket, socket.get());
  ASSERT_TRUE(last.error);
  EXPECT_EQ(last.error->domain, GCDAsyncSocketErrorDomain);
  EXPECT_EQ(last.error->code, 7);
  EXPECT_EQ(last.error->localizedDescription, "Socket closed by remote peer");
  EXPECT_FALSE(socket->isConnected());
}

// In the last case nobody asks for the 10 bytes, so the socket has to notice the close without a
// read to lead it there.
INSTANTIATE_TEST_SUITE_P(States, PeerClose,
                         ::testing::Values(PeerCloseCase{"WhileReading", true, 0},
                                           PeerCloseCase{"WhileReadingAfterAShortPart", true, 10},
                                           PeerCloseCase{"WithNoReadOutstanding", false, 0},
                                           PeerCloseCase{"WithUnreadBytesAndNoRead", false, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame's read waits for its bytes to be there whole (the low-water mark);
// the read after it must still complete on a few bytes that come alone, and
// a frame cut short by a pause completes once the rest comes.
TEST_F(GCDAsyncSocketTest, AFrameReadWaitsOutAPauseAndTheHeaderAfterItCompletesAlone) {
  TestListener listener;
  connect(listener);
  // Laid out as a 5-byte header, a frame of 1,843,200 bytes and the next 5-byte header. The three
  // reads are queued at once and take these parts in turn.
  const auto stream = pattern(5 + 1'843'200 + 5, 3);
  socket->readDataToLength(5, -1, 0);
  socket->readDataToLength(1'843'200, -1, 1);
  socket->readDataToLength(5, -1, 2);
  // The sender stops in the middle of the frame until the header was read.
  ASSERT_TRUE(peer.writeAll(std::span(stream).subspan(0, 5 + 600'000)));
  // Two events: connected and the first header. The frame has 600,000 of its bytes at most and
  // must wait for the other 1,243,200.
  ASSERT_TRUE(delegate->waitForCount(1 + 1));
  ASSERT_TRUE(peer.writeAll(std::span(stream).subspan(5 + 600'000, 1'843'200 - 600'000)));
  ASSERT_TRUE(delegate->waitForCount(1 + 2));
  // Sent only after the frame's event, so these 5 bytes arrive with nothing else. A low-water mark
  // still set for the frame would leave them unnoticed and the wait below would fail.
  ASSERT_TRUE(peer.writeAll(std::span(stream).subspan(5 + 1'843'200)));
  ASSERT_TRUE(delegate->waitForCount(1 + 3));
  const auto reads = delegate->eventsOf(Kind::read);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_TRUE(std::equal(reads[1].data.begin(), reads[1].data.end(), stream.begin() + 5));
  EXPECT_TRUE(std::equal(reads[2].data.begin(), reads[2].data.end(), stream.end() - 5));
}

TEST_F(GCDAsyncSocketTest, APeerThatClosesInTheMiddleOfAFrameIsReportedAsClosed) {
  TestListener listener;
  connect(listener);
  // The peer sends 1,000,000 of these bytes and closes. The wait for a whole frame must end on the
  // close, and the part received is not delivered as a read.
  socket->readDataToLength(1'843'200, -1, 0);
  ASSERT_TRUE(peer.writeAll(pattern(1'000'000)));
  peer.close();
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain(queue);
  const auto events = delegate->events();
  EXPECT_THAT(kindsOf(events), ::testing::ElementsAre(Kind::connected, Kind::disconnected));
  ASSERT_TRUE(events.back().error);
  EXPECT_EQ(events.back().error->code, 7);
}

TEST_F(GCDAsyncSocketTest, ReadIssuedSoonAfterThePeerClosedStillGetsTheBytesSent) {
  TestListener listener;
  connect(listener);
  const auto sent = pattern(64);
  ASSERT_TRUE(peer.writeAll(sent));
  peer.close();
  // The first read takes exactly the 64 bytes sent; the second asks for one more, which cannot
  // come. The events must therefore be the read and then the disconnect: reporting the close first
  // would lose data that had arrived.
  socket->readDataToLength(sent.size(), -1, 1);
  socket->readDataToLength(1, -1, 2);
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain(queue);
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ::testing::ElementsAre(Kind::connected, Kind::read, Kind::disconnected));
  EXPECT_TRUE(events[1].data == sent);
  EXPECT_EQ(events[2].error->code, 7);
}

TEST_F(GCDAsyncSocketTest, RefusedConnectionReportsPosix61) {
  socket = GCDAsyncSocket::create(delegate, queue);
  NSError error;
  // Starting the attempt succeeds; the refusal comes later as a disconnected event, so the error
  // argument is not where it is reported.
  ASSERT_TRUE(socket->connectToHost("127.0.0.1", TestListener::unusedPort(), &error));
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain(queue);
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ::testing::ElementsAre(Kind::disconnected));
  EXPECT_EQ(events[0].socket, socket.get());
  ASSERT_TRUE(events[0].error);
  EXPECT_EQ(events[0].error->domain, NSPOSIXErrorDomain);
  // 61 is ECONNREFUSED in Darwin's numbering. Linux uses 111, so the kernel's own value must not
  // come through here.
  EXPECT_EQ(events[0].error->code, 61);
  EXPECT_EQ(events[0].error->localizedDescription, "Connection refused");
  EXPECT_FALSE(socket->isConnected());
}

// Calls that cannot start fail at once with the reason, and no event follows.
struct BadConnectCase {
  const char* name;
  std::string host;
  // True makes a first attempt that stays pending, so the second call fails because of the
  // socket's state and not because of its host.
  bool whileConnecting;
  long code;
};

// Each case names a call that must return false, together with the code it must give.
class BadConnect : public GCDAsyncSocketTest, public ::testing::WithParamInterface<BadConnectCase> {};

TEST_P(BadConnect, FailsAtOnceWithTheReason) {
  const BadConnectCase& c = GetParam();
  // With a backlog of 0 that is then filled, the attempt can neither succeed nor be refused, so it
  // adds no event that would upset the check for an empty list.
  TestListener listener(0);
  listener.fillBacklog();  // the first attempt stays pending
  socket = GCDAsyncSocket::create(delegate, queue);
  if (c.whileConnecting) {
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", listener.port(), nullptr));
  }
  NSError error;
  EXPECT_FALSE(socket->connectToHost(c.host, listener.port(), &error));
  EXPECT_EQ(error.domain, GCDAsyncSocketErrorDomain);
  EXPECT_EQ(error.code, c.code);
  EXPECT_FALSE(error.localizedDescription.empty());
  // A failed call must report through its return value and the error alone; draining brings out an
  // event that was queued as well.
  drain(queue);
  EXPECT_TRUE(delegate->events().empty());
}

// Code 1 stands for a socket that is already in use, code 2 for a host that is not a numeric
// address. A host name gets code 2 at once as well, so no name look-up is started.
INSTANTIATE_TEST_SUITE_P(Calls, BadConnect,
                         ::testing::Values(BadConnectCase{"WhileConnecting", "127.0.0.1", true, 1},
                                           BadConnectCase{"EmptyHost", "", false, 2},
                                           BadConnectCase{"HostNotAnAddress", "127.0.0.1.x", false, 2},
                                           BadConnectCase{"HostName", "velmo.invalid", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Gives the same code 1 as a call made while connecting, and the existing connection must survive
// the failed call.
TEST_F(GCDAsyncSocketTest, ConnectWhileConnectedFailsAtOnce) {
  TestListener listener;
  connect(listener);
  NSError error;
  EXPECT_FALSE(socket->connectToHost("127.0.0.1", listener.port(), &error));
  EXPECT_EQ(error.code, 1);
  EXPECT_TRUE(socket->isConnected());
}

// The timer runs on the dispatch clock; the peer is a listener whose full
// accept queue makes Linux drop the SYN, so the attempt never ends by itself.
TEST_F(GCDAsyncSocketTest, ConnectTimeOutOnTheDispatchClock) {
  // Exists before the connect, so that the timeout is set on this clock and the test needs no real
  // 30 seconds.
  dispatch::TestClock clock;
  TestListener listener(0);
  listener.fillBacklog();
  socket = GCDAsyncSocket::create(delegate, queue);
  ASSERT_TRUE(socket->connectToHost("127.0.0.1", listener.port(), 30.0, nullptr));
  // Moves exactly to the deadline, so a timer due at 30 seconds must fire and not wait for a later
  // moment. The timer has to be set by the time connectToHost returns; one started after this step
  // would still have its 30 seconds ahead.
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain(queue);
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ::testing::ElementsAre(Kind::disconnected));
  EXPECT_EQ(events[0].socket, socket.get());
  ASSERT_TRUE(events[0].error);
  EXPECT_EQ(events[0].error->domain, GCDAsyncSocketErrorDomain);
  EXPECT_EQ(events[0].error->code, 3);
  EXPECT_EQ(events[0].error->localizedDescription, "Attempt to connect to host timed out");
  // The socket is free for a new attempt.
  EXPECT_TRUE(socket->connectToHost("127.0.0.1", listener.port(), nullptr));
}

TEST_F(GCDAsyncSocketTest, ExplicitDisconnectReportsOnceWithTheSocketAndNoError) {
  TestListener listener;
  connect(listener);
  // Left unanswered on purpose: disconnecting drops the waiting read without an event of its own.
  socket->readDataToLength(5, -1, 0);
  socket->disconnect();
  // Checked without a wait: the state changes inside disconnect(), while the event reaches the
  // delegate later.
  EXPECT_FALSE(socket->isConnected());
  socket->disconnect();  // nothing left to end
  EXPECT_TRUE(peer.waitForClose());
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain(queue);
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ::testing::ElementsAre(Kind::connected, Kind::disconnected));
  EXPECT_EQ(events[1].socket, socket.get());
  // The missing error is how a delegate tells its own disconnect from a close by the peer, which
  // carries code 7.
  EXPECT_FALSE(events[1].error);
}

// Releasing the last reference closes the connection and ends with one
// disconnected event without socket and error; nothing comes after it.
enum class DropWhen { connecting, connectedIdle, readingWithDataComing };

// Supplies the test name suffix, which gtest needs to be unique and made of letters, digits or
// underscores. With no default branch, compilers can warn when a new enumerator lacks a case; the
// return at the end covers values outside the enum.
std::string dropWhenName(DropWhen when) {
  switch (when) {
    case DropWhen::connecting:
      return "Connecting";
    case DropWhen::connectedIdle:
      return "ConnectedIdle";
    case DropWhen::readingWithDataComing:
      return "ReadingWithDataComing";
  }
  return "Unknown";
}

// The cases differ in what the socket is doing when its last reference goes.
class Drop : public GCDAsyncSocketTest, public ::testing::WithParamInterface<DropWhen> {};

TEST_P(Drop, DeliversOneEmptyDisconnectAndNothingElse) {
  const DropWhen when = GetParam();
  // A backlog of 0 is needed to keep the attempt pending; the other two cases need room for their
  // connection to complete.
  TestListener listener(when == DropWhen::connecting ? 0 : 16);
  if (when == DropWhen::connecting) {
    listener.fillBacklog();
    socket = GCDAsyncSocket::create(delegate, queue);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", listener.port(), nullptr));
  } else {
    connect(listener);
  }
  if (when == DropWhen::readingWithDataComing) {
    socket->readDataToLength(4, -1, 0);
    socket->writeData(dataOf(pattern(8)), -1, 0);
  }
  socket.reset();
  // The peer is not valid in the connecting case, where nothing was accepted, so there is no other
  // end to watch for the close.
  if (peer.valid()) {
    // Sends the 4 bytes the dropped read was waiting for. The result is not checked, because the
    // other end may be closed by then and the write may fail.
    if (when == DropWhen::readingWithDataComing) peer.writeAll(pattern(4));
    EXPECT_TRUE(peer.waitForClose());
  }
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain(queue);
  const auto events = delegate->events();
  // A write may have completed before the drop; the bytes the peer sent after
  // it must not be delivered.
  EXPECT_TRUE(delegate->eventsOf(Kind::read).empty());
  ASSERT_EQ(delegate->eventsOf(Kind::disconnected).size(), 1u);
  ASSERT_EQ(events.back().kind, Kind::disconnected);
  // The object is gone when this event runs, so it carries no socket, unlike the event after an
  // explicit disconnect().
  EXPECT_EQ(events.back().socket, nullptr);
  EXPECT_FALSE(events.back().error);
}

INSTANTIATE_TEST_SUITE_P(States, Drop,
                         ::testing::Values(DropWhen::connecting, DropWhen::connectedIdle,
                                           DropWhen::readingWithDataComing),
                         [](const auto& info) { return dropWhenName(info.param); });

TEST_F(GCDAsyncSocketTest, DropAfterTheConnectionEndedDeliversNothingMore) {
  socket = GCDAsyncSocket::create(delegate, queue);
  ASSERT_TRUE(socket->connectToHost("127.0.0.1", TestListener::unusedPort(), nullptr));
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  // The refusal already produced the one disconnected event, so dropping the socket afterwards
  // must not add the empty one that ends a live connection.
  socket.reset();
  drain(queue);
  EXPECT_EQ(delegate->events().size(), 1u);
}

// On a concurrent delegate queue the events still come one at a time, in the
// order they happened: connected first, the reads in stream order, the
// disconnect last.
TEST_F(GCDAsyncSocketTest, EventsStayOrderedAndNeverOverlapOnAConcurrentQueue) {
  // Replaced before connect() passes it to create(). The test does not use drain(), which proves
  // nothing on a concurrent queue, and relies on the disconnect coming last.
  queue = dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
  TestListener listener;
  connect(listener);
  constexpr std::size_t kReads = 200;
  for (std::size_t i = 0; i < kReads; ++i) {
    socket->readDataToLength(1, -1, static_cast<long>(i));
    socket->writeData(dataOf({static_cast<std::uint8_t>(i)}), -1, static_cast<long>(i));
  }
  const auto stream = pattern(kReads);
  ASSERT_TRUE(peer.writeAll(stream));
  // Takes all 200 bytes before closing: Linux answers a close with unread bytes by a reset, which
  // could cost the socket data it had not read yet.
  ASSERT_TRUE(peer.readExact(kReads));
  peer.close();
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  const auto events = delegate->events();
  // One connected and one disconnected event plus 200 reads and 200 writes make 402.
  ASSERT_EQ(events.size(), 2 + 2 * kReads);
  EXPECT_EQ(events.front().kind, Kind::connected);
  EXPECT_EQ(events.back().kind, Kind::disconnected);
  // Reads and writes are counted apart, because how the two kinds interleave is not fixed; each
  // kind must keep its own order.
  std::size_t reads = 0, writes = 0;
  for (const auto& event : events) {
    if (event.kind == Kind::read) {
      ASSERT_EQ(event.tag, static_cast<long>(reads));
      ASSERT_EQ(event.data, std::vector<std::uint8_t>{stream[reads]});
      ++reads;
    } else if (event.kind == Kind::write) {
      ASSERT_EQ(event.tag, static_cast<long>(writes++));
    }
  }
  EXPECT_EQ(delegate->maxConcurrentHandlers(), 1);
}

TEST_F(GCDAsyncSocketTest, ReadOfZeroBytesDoesNothing) {
  TestListener listener;
  connect(listener);
  socket->readDataToLength(0, -1, 1);
  // All 3 bytes must go to this read: the empty one before it gives no event and does not hold up
  // the queue.
  socket->readDataToLength(3, -1, 2);
  ASSERT_TRUE(peer.writeAll(pattern(3)));
  ASSERT_TRUE(delegate->waitFor(Kind::read));
  drain(queue);
  const auto reads = delegate->eventsOf(Kind::read);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].tag, 2);
}

TEST_F(GCDAsyncSocketTest, EventsForADelegateThatIsGoneAreDropped) {
  TestListener listener;
  std::weak_ptr<RecordingDelegate> gone = delegate;
  socket = GCDAsyncSocket::create(gone, queue);
  // Drops the last strong reference before connecting, so even the connected event finds no
  // delegate. With nothing left to record events, the test follows progress through the peer.
  delegate.reset();
  ASSERT_TRUE(socket->connectToHost("127.0.0.1", listener.port(), nullptr));
  peer = listener.accept();
  ASSERT_TRUE(peer.valid());
  socket->readDataToLength(2, -1, 0);
  ASSERT_TRUE(peer.writeAll(pattern(2)));
  socket->writeData(dataOf(pattern(3)), -1, 0);
  // The socket works on; only the events are dropped.
  EXPECT_TRUE(peer.readExact(3));
  EXPECT_TRUE(socket->isConnected());
}

}  // namespace
