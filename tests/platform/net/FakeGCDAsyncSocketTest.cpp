// The scripted fake: what it records and what it delivers, under the same
// delivery and drop rules as the real socket.

#include "platform/net/test/FakeGCDAsyncSocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/test/TestClock.h"
#include "tests/platform/net/RecordingDelegate.h"

namespace {

using velmo::test::RecordingDelegate;
using velmo::test::SocketEvent;
using Kind = SocketEvent::Kind;
using ::testing::ElementsAre;

// Drives a socket through its public calls while a scripted fake plays the peer, then compares
// what a recording delegate received with the expected events. The fixture installs the fake
// before a test creates its socket; a connect attempt then stays pending until the test accepts,
// refuses or times it out. Events normally pass through a serial queue, so a test waits for the
// event it expects and drains the queue to expose surplus ones. In synchronous mode they run
// inside the call that causes them. Dropping the last socket reference is an ending of its own,
// reported without socket or error.
constexpr const char* kQueueLabel = "net.test.fake";

std::vector<Kind> kindsOf(const std::vector<SocketEvent>& events) {
  std::vector<Kind> kinds;
  for (const auto& event : events) kinds.push_back(event.kind);
  return kinds;
}

// Copies by range, not as a C string, so a zero byte would not cut the text short.
std::string textOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The length comes from the view, so no terminator is included: "hello" gives 5 bytes.
NSDataRef dataOf(std::string_view text) { return NSData::dataWithBytes(text.data(), text.size()); }

// Holds a serial queue busy until released, so events pile up behind it.
class QueueBlocker {
 public:
  // The waiting block occupies the serial queue, so blocks queued after it cannot start until the
  // gate opens. On a concurrent queue they could simply overtake it.
  explicit QueueBlocker(const dispatch_queue_t& queue) {
    // The block may wake after the blocker is gone: it owns the state with it.
    dispatch_async(queue, [gate = gate_] {
      std::unique_lock guard(gate->lock);
      // The predicate covers a gate opened before this block even starts: it is checked first, and
      // no wait takes place. It also sends a spurious wake-up back to waiting.
      gate->released.wait(guard, [&] { return gate->open; });
    });
  }
  // Opens the gate under the lock, so the change cannot fall between the block's check and its
  // sleep. It does not wait for the block to finish; a test still has to wait for its events.
  ~QueueBlocker() {
    std::lock_guard guard(gate_->lock);
    gate_->open = true;
    gate_->released.notify_all();
  }

 private:
  struct Gate {
    std::mutex lock;
    std::condition_variable released;
    bool open = false;  // guarded by lock
  };
  // Initialised before the constructor body runs, which is why the block can already capture it
  // there.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

class FakeGCDAsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeGCDAsyncSocket::install(); }
  void TearDown() override { FakeGCDAsyncSocket::uninstall(); }

  void drain() {
    dispatch_sync(queue, [] {});
  }

  // A created socket and its fake, connect call made.
  void connect(double timeout = -1) {
    socket = GCDAsyncSocket::create(delegate, queue);
    // Taken right after create(), because last() names the newest fake and another create() would
    // change the answer.
    fake = FakeGCDAsyncSocket::last();
    ASSERT_TRUE(fake);
    ASSERT_TRUE(socket->connectToHost("127.0.0.1", 8001, timeout, nullptr));
  }

  dispatch_queue_t queue = dispatch_queue_create(kQueueLabel, DISPATCH_QUEUE_SERIAL);
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  GCDAsyncSocketRef socket;
  std::shared_ptr<FakeGCDAsyncSocket> fake;
};

TEST_F(FakeGCDAsyncSocketTest, RecordsConnectCallsAndWritesAndDeliversOnTheDelegateQueue) {
  connect(30);
  EXPECT_EQ(fake->handle(), socket);
  EXPECT_EQ(fake->state(), FakeGCDAsyncSocket::State::connecting);
  socket->writeData(dataOf("hello"), -1, 1);  // before the connection: completes once it is made
  ASSERT_TRUE(fake->acceptConnect());
  EXPECT_TRUE(socket->isConnected());
  socket->writeData(dataOf("world!"), -1, 2);
  // One connected event and two writes. The drain after it gives a surplus fourth event the chance
  // to show up in the list.
  ASSERT_TRUE(delegate->waitForCount(3));
  drain();
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ElementsAre(Kind::connected, Kind::write, Kind::write));
  EXPECT_EQ(events[0].host, "127.0.0.1");
  EXPECT_EQ(events[0].port, 8001);
  EXPECT_EQ(events[1].tag, 1);
  EXPECT_EQ(events[2].tag, 2);
  for (const auto& event : events) {
    EXPECT_EQ(event.queueLabel, kQueueLabel);
    EXPECT_EQ(event.socket, socket.get());
  }
  const auto calls = fake->connectCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].host, "127.0.0.1");
  EXPECT_EQ(calls[0].port, 8001);
  EXPECT_EQ(calls[0].timeout, 30);
  ASSERT_EQ(fake->writes().size(), 2u);
  EXPECT_EQ(textOf(fake->writes()[0]), "hello");
  // The recorded writes are joined without separators, 5 + 6 = 11 bytes.
  EXPECT_EQ(textOf(fake->writtenBytes()), "helloworld!");
}

// Fed bytes complete the outstanding read as soon as enough are buffered;
// reads issued from the handler go on consuming what is left.
struct FeedCase {
  const char* name;
  std::vector<std::string> feeds;
};

class Feed : public FakeGCDAsyncSocketTest, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(Feed, ServesReadsInStreamOrderWhateverTheFeedSizes) {
  // A header read of 3 bytes announces the length of the next read ("05:").
  delegate->onEvent = [](const GCDAsyncSocketRef& sock, const SocketEvent& e) {
    // The tags tell the two kinds of read apart: 0 is a header, 1 the body it announced. Each
    // handler issues the following read, so the chain runs without the test thread.
    if (e.kind == Kind::connected) sock->readDataToLength(3, -1, 0);
    if (e.kind == Kind::read && e.tag == 0) {
      // Takes the two digits and leaves out the colon: "05:" becomes a read of 5 bytes.
      sock->readDataToLength(std::stoul(std::string(e.data.begin(), e.data.begin() + 2)), -1, 1);
    }
    if (e.kind == Kind::read && e.tag == 1) sock->readDataToLength(3, -1, 0);
  };
  connect();
  ASSERT_TRUE(fake->acceptConnect());
  for (const auto& bytes : GetParam().feeds) fake->feed(bytes);
  // One connected event and four reads. The drain lets the last handler finish, so its next header
  // read is in place before the checks below.
  ASSERT_TRUE(delegate->waitForCount(5));
  drain();
  std::vector<std::string> reads;
  for (const auto& event : delegate->eventsOf(Kind::read)) reads.push_back(textOf(event.data));
  EXPECT_THAT(reads, ElementsAre("05:", "abcde", "02:", "xy"));
  // After "xy" the handler asked for 3 more bytes, but a single "0" is left of the 14 fed: the
  // read stays open and the byte stays buffered.
  EXPECT_EQ(fake->outstandingRead(), 3u);
  EXPECT_EQ(fake->bufferedBytes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Splits, Feed,
    ::testing::Values(FeedCase{"AllAtOnce", {"05:abcde02:xy0"}},
                      FeedCase{"ByteByByte", {"0", "5", ":", "a", "b", "c", "d", "e", "0", "2", ":", "x", "y", "0"}},
                      FeedCase{"AcrossReads", {"05", ":abc", "de02:x", "y0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeGCDAsyncSocketTest, BytesFedBeforeTheConnectionWaitForIt) {
  connect();
  socket->readDataToLength(4, -1, 9);
  fake->feed("abcd");
  // The 4 bytes it needs are already there, yet the read is still open: nothing is served before
  // the connection is made.
  EXPECT_EQ(fake->outstandingRead(), 4u);
  ASSERT_TRUE(fake->acceptConnect());
  ASSERT_TRUE(delegate->waitForCount(2));
  drain();
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ElementsAre(Kind::connected, Kind::read));
  EXPECT_EQ(textOf(events[1].data), "abcd");
  EXPECT_EQ(events[1].tag, 9);
  EXPECT_FALSE(fake->outstandingRead());
}

// The peer's ways of ending the connection, each one disconnected event with
// the socket and the platform's code.
struct EndCase {
  // The end function returns whether it ended anything. A plain function pointer suffices because
  // the lambdas below capture nothing.
  const char* name;
  bool (*end)(FakeGCDAsyncSocket&);
  bool connectedFirst;
  const char* domain;
  long code;
};

class PeerEnd : public FakeGCDAsyncSocketTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PeerEnd, DeliversOneDisconnectWithTheCode) {
  const EndCase& c = GetParam();
  connect();
  // A refusal needs an attempt that is still pending, so that case skips the accept.
  if (c.connectedFirst) {
    ASSERT_TRUE(fake->acceptConnect());
  }
  socket->readDataToLength(5, -1, 0);
  ASSERT_TRUE(c.end(*fake));
  EXPECT_FALSE(c.end(*fake)) << "a second end has nothing to end";
  // State and read are already cleared when the end call returns, whether or not the delegate has
  // heard of it yet.
  EXPECT_EQ(fake->state(), FakeGCDAsyncSocket::State::idle);
  EXPECT_FALSE(fake->outstandingRead());
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain();
  const auto disconnects = delegate->eventsOf(Kind::disconnected);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].socket, socket.get());
  ASSERT_TRUE(disconnects[0].error);
  EXPECT_EQ(disconnects[0].error->domain, c.domain);
  EXPECT_EQ(disconnects[0].error->code, c.code);
  // Nothing may follow the disconnect, not even the read that was open when the connection ended.
  EXPECT_EQ(delegate->events().back().kind, Kind::disconnected);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PeerEnd,
    ::testing::Values(EndCase{"Refuse", [](FakeGCDAsyncSocket& f) { return f.refuse(); }, false, NSPOSIXErrorDomain,
                              61},
                      EndCase{"CloseByPeer", [](FakeGCDAsyncSocket& f) { return f.closeByPeer(); }, true,
                              GCDAsyncSocketErrorDomain, 7},
                      EndCase{"Reset",
                              [](FakeGCDAsyncSocket& f) {
                                return f.failWith(NSError{NSPOSIXErrorDomain, 54, "Connection reset by peer"});
                              },
                              true, NSPOSIXErrorDomain, 54}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeGCDAsyncSocketTest, ConnectTimesOutOnTheDispatchClock) {
  // In place before connect() starts the timer, so advancing it by the full 30 seconds fires the
  // timeout without real waiting.
  dispatch::TestClock clock;
  connect(30);
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain();
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ElementsAre(Kind::disconnected));
  EXPECT_EQ(events[0].error->domain, GCDAsyncSocketErrorDomain);
  EXPECT_EQ(events[0].error->code, 3);
  EXPECT_FALSE(fake->acceptConnect()) << "a timed-out attempt cannot be accepted";
}

TEST_F(FakeGCDAsyncSocketTest, ConnectFailureSetByTheTestFailsTheCallAtOnce) {
  // Set on the class, before the socket exists, so the connect call below meets it.
  FakeGCDAsyncSocket::setConnectFailure(NSError{GCDAsyncSocketErrorDomain, 8, "No route"});
  socket = GCDAsyncSocket::create(delegate, queue);
  NSError error;
  EXPECT_FALSE(socket->connectToHost("127.0.0.1", 8001, &error));
  EXPECT_EQ(error.code, 8);
  fake = FakeGCDAsyncSocket::last();
  // A call that fails is still recorded. This overload takes no timeout, which shows up as -1.
  EXPECT_EQ(fake->connectCalls().size(), 1u);
  EXPECT_EQ(fake->connectCalls()[0].timeout, -1);
  EXPECT_EQ(fake->state(), FakeGCDAsyncSocket::State::idle);
  socket.reset();  // nothing was under way: the drop owes no event
  drain();
  EXPECT_TRUE(delegate->events().empty());
}

TEST_F(FakeGCDAsyncSocketTest, ConnectWhileConnectingFailsAsTheRealOneDoes) {
  connect();
  NSError error;
  EXPECT_FALSE(socket->connectToHost("127.0.0.1", 8001, &error));
  EXPECT_EQ(error.domain, GCDAsyncSocketErrorDomain);
  EXPECT_EQ(error.code, 1);
  // The rejected second call is counted along with the first.
  EXPECT_EQ(fake->connectCalls().size(), 2u);
}

TEST_F(FakeGCDAsyncSocketTest, DropDiscardsPendingEventsAndEndsWithOneEmptyDisconnect) {
  connect();
  {
    // Keeps the connected and read events waiting in the queue until the socket is gone. Without
    // it the connected event could be delivered before the drop, and the list would vary from run
    // to run. The scope has to close before the wait below, or the disconnect could never run.
    QueueBlocker blocker(queue);
    ASSERT_TRUE(fake->acceptConnect());
    socket->readDataToLength(2, -1, 0);
    fake->feed("ab");
    socket.reset();
    EXPECT_TRUE(fake->isDropped());
    EXPECT_FALSE(fake->handle());
    EXPECT_FALSE(fake->closeByPeer()) << "the drop ended the connection";
  }
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  drain();
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ElementsAre(Kind::disconnected));
  EXPECT_EQ(events[0].socket, nullptr);
  EXPECT_FALSE(events[0].error);
}

TEST_F(FakeGCDAsyncSocketTest, DropFromInsideAHandlerEndsWithOneEmptyDisconnect) {
  // The link client releases its socket in a handler; that handler's
  // reference is then the last one.
  delegate->onEvent = [this](const GCDAsyncSocketRef& sock, const SocketEvent& e) {
    if (e.kind == Kind::connected) {
      sock->readDataToLength(1, -1, 0);
      socket.reset();
    }
  };
  connect();
  ASSERT_TRUE(fake->acceptConnect());
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  // This byte would satisfy the read the handler left open; after the drop it must produce no
  // event.
  fake->feed("z");
  drain();
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ElementsAre(Kind::connected, Kind::disconnected));
  EXPECT_EQ(events[1].socket, nullptr);
  EXPECT_FALSE(events[1].error);
}

TEST_F(FakeGCDAsyncSocketTest, AnEventWhoseSocketIsDroppedOnItsWayIsNotHandedOver) {
  // The owner lets go just as the event is taken for hand-over, as a client
  // replacing its socket on another thread may: only the drop's event arrives.
  using Channel = SocketEventChannel;
  // Pairs the event kind at which the socket is let go with the action that brings that event
  // about.
  struct Case {
    Channel::EventKind kind;
    void (*cause)(GCDAsyncSocket&, FakeGCDAsyncSocket&);
  };
  const Case cases[] = {
      {Channel::EventKind::read,
       [](GCDAsyncSocket& s, FakeGCDAsyncSocket& f) {
         s.readDataToLength(2, -1, 0);
         f.feed("ab");
       }},
      {Channel::EventKind::disconnected, [](GCDAsyncSocket&, FakeGCDAsyncSocket& f) { f.closeByPeer(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Switches to synchronous delivery, so the hook and the handlers run inside the calls below.
    FakeGCDAsyncSocket::install(/*synchronous=*/true);
    // A fresh recorder per round keeps the first round's events out of the second list.
    delegate = std::make_shared<RecordingDelegate>();
    connect();
    fake->onHandOver([this, kind = c.kind](Channel::HandOverStage stage, Channel::EventKind event) {
      // The kind test lets the connected event through, since the hook is already set when the
      // connection is accepted. Should the hook run again after the drop, resetting an empty
      // reference does nothing.
      if (stage == Channel::HandOverStage::taken && event == kind) socket.reset();
    });
    ASSERT_TRUE(fake->acceptConnect());
    // The hook empties the fixture's reference in the middle of the cause, so the call goes
    // through the object itself.
    GCDAsyncSocket& handle = *socket;  // alive until the hook lets go
    c.cause(handle, *fake);
    EXPECT_TRUE(fake->isDropped());
    const auto events = delegate->events();
    // In the first round the read of "ab" is missing; in the second the peer's close, which would
    // carry socket and error, has given way to the drop's empty event.
    ASSERT_THAT(kindsOf(events), ElementsAre(Kind::connected, Kind::disconnected));
    EXPECT_EQ(events[1].socket, nullptr);
    EXPECT_FALSE(events[1].error);
  }
}

TEST_F(FakeGCDAsyncSocketTest, ExplicitDisconnectReportsTheSocketWithoutError) {
  connect();
  ASSERT_TRUE(fake->acceptConnect());
  socket->disconnect();
  socket->disconnect();
  // Both calls are counted, but the second finds no connection to end and adds no event.
  EXPECT_EQ(fake->disconnectCalls(), 2);
  ASSERT_TRUE(delegate->waitFor(Kind::disconnected));
  socket.reset();  // the connection already ended: nothing more
  drain();
  const auto events = delegate->events();
  ASSERT_THAT(kindsOf(events), ElementsAre(Kind::connected, Kind::disconnected));
  EXPECT_NE(events[1].socket, nullptr);
  EXPECT_FALSE(events[1].error);
}

TEST_F(FakeGCDAsyncSocketTest, SynchronousModeDeliversInsideTheCall) {
  FakeGCDAsyncSocket::install(/*synchronous=*/true);
  int chained = 0;
  delegate->onEvent = [&](const GCDAsyncSocketRef& sock, const SocketEvent& e) {
    if (e.kind == Kind::connected || (e.kind == Kind::read && ++chained < 3)) sock->readDataToLength(2, -1, chained);
  };
  connect();
  ASSERT_TRUE(fake->acceptConnect());
  EXPECT_THAT(kindsOf(delegate->events()), ElementsAre(Kind::connected));
  fake->feed("aabbccdd");
  // No waiting: the three chained reads ran inside feed().
  const auto reads = delegate->eventsOf(Kind::read);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(textOf(reads[2].data), "cc");
  EXPECT_EQ(fake->bufferedBytes(), 2u);
  socket.reset();
  EXPECT_THAT(kindsOf(delegate->events()),
              ElementsAre(Kind::connected, Kind::read, Kind::read, Kind::read, Kind::disconnected));
}

TEST_F(FakeGCDAsyncSocketTest, InstancesAreListedInCreationOrder) {
  auto first = GCDAsyncSocket::create(delegate, queue);
  auto second = GCDAsyncSocket::create(delegate, queue);
  const auto fakes = FakeGCDAsyncSocket::instances();
  ASSERT_EQ(fakes.size(), 2u);
  EXPECT_EQ(fakes[0]->handle(), first);
  EXPECT_EQ(fakes[1]->handle(), second);
  EXPECT_EQ(FakeGCDAsyncSocket::last(), fakes[1]);
  // TearDown uninstalls once more, so a repeated call has to be harmless. Both sockets are still
  // alive here; the list is emptied regardless.
  FakeGCDAsyncSocket::uninstall();
  EXPECT_TRUE(FakeGCDAsyncSocket::instances().empty());
  EXPECT_FALSE(FakeGCDAsyncSocket::last());
}

}  // namespace
