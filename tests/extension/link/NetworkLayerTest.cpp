// The extension's link client against a scripted socket: what no real sender
// can be made to do on demand.

#include "extension/link/NetworkLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "common/FrameSelection.h"
#include "framelink/FrameLink.h"
#include "platform/corevideo/impl/SurfaceCache.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/net/test/FakeGCDAsyncSocket.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"
#include "platform/os/test/Capture.h"
#include "tests/support/Eventually.h"

using velmo::test::eventually;
using EventKind = SocketEventChannel::EventKind;

namespace {

std::string localStamp() {
  NSDateFormatter formatter;
  formatter.setDateFormat("yyyyMMdd");
  return formatter.stringFromDate(NSDate::date());
}

std::string header(std::int32_t length) {
  const framelink::Bytes bytes = framelink::dataHeader(length);
  return std::string(bytes.begin(), bytes.end());
}

// The process's shared-memory surfaces, however they are held (pictures, the cache).
std::size_t surfacesAlive() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    count += !error && target.string().starts_with("/memfd:CVPixelBuffer");
  }
  return count;
}

std::string frameOf(char fill, std::size_t length = framelink::kFrameBytes) {
  std::string bytes(length, fill);
  for (std::size_t i = 0; i < length; i += 4099) bytes[i] = static_cast<char>(i / 4099);  // not a uniform block
  return bytes;
}

std::size_t linesStartingWith(const os::LogCapture& log, std::string_view prefix) {
  const auto texts = log.texts();
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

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
  // Connects the socket and runs the handshake up to the first header read.
  static void greet(FakeGCDAsyncSocket& socket) {
    ASSERT_TRUE(socket.acceptConnect());
    ASSERT_TRUE(eventually([&] { return socket.outstandingRead() == 25u; }));
    socket.feed("ABCD_00.00.00.00_" + localStamp());
    ASSERT_TRUE(eventually([&] { return socket.outstandingRead() == 5u; }));
  }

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

// How the link ends, and when it tries again. Decided change: every error
// that ends a link once made is retried after 20 s as a close by the sender
// is (a reset, a time-out or any other error used to leave it down until the
// next stream start); an attempt that never connected keeps the 5 s retry
// after a refusal and none after any other error.
struct DropCase {
  const char* name;
  bool connectedFirst;
  NSError error;
  std::optional<int> retrySeconds;
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

class NetworkLayerDrop : public NetworkLayerWithFakeSocket, public ::testing::WithParamInterface<DropCase> {};

TEST_P(NetworkLayerDrop, IsRetriedAfterItsDelayOrNotAtAll) {
  const DropCase& c = GetParam();
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  if (c.connectedFirst) {
    ASSERT_NO_FATAL_FAILURE(greet(*socket));
    socket->feed(header(100) + std::string(100, 'p'));
    ASSERT_TRUE(eventually([&] { return link->dataReceived.load(); }));
  }
  ASSERT_TRUE(socket->failWith(c.error));
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====socketDidDisconnect " + std::to_string(c.error.code)));
  settle();
  EXPECT_FALSE(link->isConnected);
  EXPECT_FALSE(link->dataReceived);
  EXPECT_TRUE(link->dataqueue.isEmpty());
  // The event's own reference goes once its handler has returned.
  EXPECT_TRUE(eventually([&] { return socket->isDropped(); }));

  if (!c.retrySeconds) {
    EXPECT_EQ(clock.pendingCount(), 0u) << "no retry armed";
    EXPECT_EQ(linesStartingWith(log, "DrexVieoDataNew:osStatus =====connectionRetry "), 0u);
    clock.advance(std::chrono::seconds(60));
    velmo::test::drainMainQueue();
    EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
    return;
  }
  char retryLine[64];
  std::snprintf(retryLine, sizeof retryLine, "DrexVieoDataNew:osStatus =====connectionRetry %f",
                static_cast<double>(*c.retrySeconds));
  EXPECT_EQ(log.count(retryLine), 1u);
  clock.advance(std::chrono::seconds(*c.retrySeconds) - std::chrono::milliseconds(1));
  velmo::test::drainMainQueue();
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u) << "retried early";
  clock.advance(std::chrono::milliseconds(1));
  velmo::test::drainMainQueue();
  ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), 2u) << "not retried after " << *c.retrySeconds << " s";
  // The new link comes up as the first did.
  ASSERT_NO_FATAL_FAILURE(greet(*FakeGCDAsyncSocket::last()));
  EXPECT_TRUE(link->isConnected);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, NetworkLayerDrop,
    ::testing::Values(
        DropCase{"AttemptRefused", false, {NSPOSIXErrorDomain, 61, "Connection refused"}, 5},
        DropCase{"AttemptTimedOut", false, {NSPOSIXErrorDomain, 60, "Operation timed out"}, std::nullopt},
        DropCase{"AttemptUnreachable", false, {NSPOSIXErrorDomain, 65, "No route to host"}, std::nullopt},
        DropCase{"ClosedBySender", true, {GCDAsyncSocketErrorDomain, 7, "Socket closed by remote peer"}, 20},
        DropCase{"ResetBySender", true, {NSPOSIXErrorDomain, 54, "Connection reset by peer"}, 20},
        DropCase{"TimedOut", true, {NSPOSIXErrorDomain, 60, "Operation timed out"}, 20},
        DropCase{"BrokenPipe", true, {NSPOSIXErrorDomain, 32, "Broken pipe"}, 20},
        DropCase{"OtherSocketError", true, {GCDAsyncSocketErrorDomain, 8, "Socket error"}, 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkLayerWithFakeSocket, AResetDuringTheHandshakeIsRetriedAsAClose) {
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_TRUE(socket->acceptConnect());
  ASSERT_TRUE(eventually([&] { return socket->outstandingRead() == 25u; }));
  ASSERT_TRUE(socket->failWith({NSPOSIXErrorDomain, 54, "Connection reset by peer"}));
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 20.000000"));
}

TEST_F(NetworkLayerWithFakeSocket, TheRetryAfterAResetStillConnectsWhenTheStreamStoppedMeanwhile) {
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*socket));
  ASSERT_TRUE(socket->failWith({NSPOSIXErrorDomain, 54, "Connection reset by peer"}));
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 20.000000"));
  settle();
  link->stopConnect();
  clock.advance(std::chrono::seconds(20));
  velmo::test::drainMainQueue();
  ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), 2u);
  ASSERT_NO_FATAL_FAILURE(greet(*FakeGCDAsyncSocket::last()));
}

TEST_F(NetworkLayerWithFakeSocket, TheStreamsOwnStopOfAMadeLinkIsNotRetried) {
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*socket));
  auto handled = socket->runBeforeNext(EventKind::disconnected, [] {});
  link->stopConnect();
  ASSERT_TRUE(eventually([&] { return handled->load(); })) << "the drop's disconnect was not told";
  EXPECT_EQ(linesStartingWith(log, "DrexVieoDataNew:osStatus =====socketDidDisconnect "), 0u);
  EXPECT_EQ(clock.pendingCount(), 0u) << "no retry armed";
  clock.advance(std::chrono::seconds(60));
  velmo::test::drainMainQueue();
  EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
}

// An event that waits for the client's lock while a start replaces the
// socket, or a stop drops it, belongs to a link that is gone.
struct LateEvent {
  const char* name;
  EventKind kind;
  int stepsBefore;    // of connect, version reply, data header
  std::string bytes;  // what the sender sends for the event; none for the connect
  bool restart;       // a new start replaces the socket; otherwise a stop drops it
};

void PrintTo(const LateEvent& event, std::ostream* out) { *out << event.name; }

class NetworkLayerLateEvent : public NetworkLayerWithFakeSocket, public ::testing::WithParamInterface<LateEvent> {};

TEST_P(NetworkLayerLateEvent, ChangesNothingOfTheLinkThatFollows) {
  const LateEvent& c = GetParam();
  link->startConnect();
  auto old = FakeGCDAsyncSocket::last();
  if (c.stepsBefore >= 1) {
    ASSERT_TRUE(old->acceptConnect());
    ASSERT_TRUE(eventually([&] { return old->outstandingRead() == 25u; }));
  }
  if (c.stepsBefore >= 2) {
    old->feed("ABCD_00.00.00.00_" + localStamp());
    ASSERT_TRUE(eventually([&] { return old->outstandingRead() == 5u; }));
  }
  if (c.stepsBefore >= 3) {
    old->feed(header(100));
    ASSERT_TRUE(eventually([&] { return old->outstandingRead() == 100u; }));
  }
  const bool connectedBefore = link->isConnected;
  auto handled = old->runBeforeNext(c.kind, [&] { c.restart ? link->startConnect() : link->stopConnect(); });
  if (c.kind == EventKind::connected) {
    ASSERT_TRUE(old->acceptConnect());
  } else {
    old->feed(c.bytes);
  }
  ASSERT_TRUE(eventually([&] { return handled->load(); }));

  EXPECT_FALSE(link->dataReceived);
  EXPECT_TRUE(link->dataqueue.isEmpty());
  if (!c.restart) {
    EXPECT_FALSE(link->isConnected);
    EXPECT_EQ(FakeGCDAsyncSocket::instances().size(), 1u);
    return;
  }
  EXPECT_EQ(link->isConnected.load(), connectedBefore);
  auto next = FakeGCDAsyncSocket::last();
  ASSERT_NE(next, old);
  EXPECT_TRUE(next->writes().empty()) << "nothing is sent before the new connection is made";
  EXPECT_EQ(next->queuedReads(), 0u) << "a read issued now would be a second one";
  ASSERT_NO_FATAL_FAILURE(greet(*next));
  EXPECT_EQ(next->writes().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Events, NetworkLayerLateEvent,
    ::testing::Values(LateEvent{"ConnectedWhileRestarting", EventKind::connected, 0, "", true},
                      LateEvent{"VersionReplyWhileRestarting", EventKind::read, 1, "ABCD_00.00.00.00_" + localStamp(),
                                true},
                      LateEvent{"HeaderWhileRestarting", EventKind::read, 2, header(100), true},
                      LateEvent{"PayloadWhileRestarting", EventKind::read, 3, std::string(100, 'p'), true},
                      LateEvent{"ConnectedWhileStopping", EventKind::connected, 0, "", false},
                      LateEvent{"PayloadWhileStopping", EventKind::read, 3, std::string(100, 'p'), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkLayerWithFakeSocket, AnErrorDisconnectOfAReplacedSocketLeavesItsSuccessorAlone) {
  struct Case {
    const char* name;
    bool connectFirst;
    std::function<bool(FakeGCDAsyncSocket&)> end;
    long code;
  };
  const auto reset = [](FakeGCDAsyncSocket& s) {
    return s.failWith({NSPOSIXErrorDomain, 54, "Connection reset by peer"});
  };
  for (const Case& c : {Case{"refused", false, &FakeGCDAsyncSocket::refuse, 61},
                        Case{"closed by the sender", true, &FakeGCDAsyncSocket::closeByPeer, 7},
                        Case{"reset by the sender", true, reset, 54}}) {
    SCOPED_TRACE(c.name);
    log.clear();
    link->startConnect();
    auto old = FakeGCDAsyncSocket::last();
    if (c.connectFirst) {
      ASSERT_NO_FATAL_FAILURE(greet(*old));
    }
    auto handled = old->runBeforeNext(EventKind::disconnected, [&] { link->startConnect(); });
    ASSERT_TRUE(c.end(*old));
    ASSERT_TRUE(eventually([&] { return handled->load(); }));
    auto next = FakeGCDAsyncSocket::last();
    ASSERT_NE(next, old);
    EXPECT_FALSE(next->isDropped());
    EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====socketDidDisconnect " + std::to_string(c.code)), 0u);
    EXPECT_EQ(clock.pendingCount(), 0u) << "no retry armed";
    ASSERT_NO_FATAL_FAILURE(greet(*next));
    EXPECT_TRUE(link->isConnected);
    link->stopConnect();
  }
}

// Decided change: the dequeue after the stream stopped used to drop all nine
// and give nothing; now a tick starts from the newest four of them.
TEST_F(NetworkLayerWithFakeSocket,
       StreamingAfterAStopKeepsNoMoreThanNineAndATickStartsFromTheNewestFourChangedFromDropAll) {
  link->startConnect();
  ASSERT_TRUE(FakeGCDAsyncSocket::last()->refuse());
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 5.000000"));
  settle();
  link->stopConnect();  // the stream stops; the retry armed before still connects
  clock.advance(std::chrono::seconds(5));
  velmo::test::drainMainQueue();
  ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), 2u);
  auto late = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*late));
  const std::uint64_t before = link->payloadsQueued();
  for (int i = 0; i < 300; ++i) late->feed(header(1000) + std::string(1000, static_cast<char>(i)));
  ASSERT_TRUE(eventually([&] { return link->payloadsQueued() == before + 300; }));
  settle();
  EXPECT_EQ(late->readBuffersHeld(), 9u);
  {
    FrameSelection selection;
    const auto taken = link->dataqueue.dequeue(selection);
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)->bytes()[0], static_cast<std::uint8_t>(296));
    link->dataqueue.clear();
  }
  // The hand-over of the last read lets go of its buffer just after the handler.
  EXPECT_TRUE(eventually([&] { return late->readBuffersHeld() == 0; }));
}

// A sender that repeats a header without end: tiny payloads and plain
// commands as fast as the socket takes them. Each kind of line is written for
// the first hundred in a second, the rest are counted, and the count comes
// before the next line that gets through, or at the link's reset.
TEST_F(NetworkLayerWithFakeSocket, AFloodOfTinyPayloadsAndCommandsWritesABurstASecondAndCountsTheRest) {
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*socket));
  const std::string command{'\x01', '\x00', '\x01', '\x00', '\x00'};
  auto feedAndSettle = [&](const std::string& bytes, int times) {
    const std::uint64_t before = link->payloadsQueued();
    for (int i = 0; i < times; ++i) socket->feed(bytes);
    // A payload after them: once it is queued, all before it were handled.
    socket->feed(header(1) + "!");
    ASSERT_TRUE(eventually([&] { return link->payloadsQueued() == before + (bytes[0] == 2 ? times : 0) + 1; }));
    settle();
  };
  ASSERT_NO_FATAL_FAILURE(feedAndSettle(header(1) + "x", 999));
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====  chunkSize 1"), 100u);
  ASSERT_NO_FATAL_FAILURE(feedAndSettle(command, 1000));
  // Twice for each command header: one line for the header, one for its type.
  EXPECT_EQ(out.count("command"), 200u);

  clock.advance(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(feedAndSettle(command, 1));
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====  chunkSize (901 more held back)"), 1u);
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====  chunkSize 1"), 101u);
  EXPECT_EQ(out.count("command (900 more held back)"), 2u);
  EXPECT_EQ(link->payloadsQueued(), 1002u) << "nothing held back but the lines";

  // The reset reports what is held back and not yet told.
  ASSERT_NO_FATAL_FAILURE(feedAndSettle(command, 200));
  link->stopConnect();
  EXPECT_EQ(out.count("command (101 more held back)"), 2u);
}

// Where each payload is read: a whole frame straight into a picture of the
// camera's format, queued with it; any other into a buffer of its own.
struct ReadCase {
  const char* name;
  std::size_t length;
  std::size_t rowAlignment;  // of the pictures; 0: the platform's
  bool inPicture;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class NetworkLayerPayloadRead : public NetworkLayerWithFakeSocket, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(NetworkLayerPayloadRead, LandsInAPictureOnlyWhenItIsOneWhole) {
  const ReadCase& c = GetParam();
  link = NetworkLayer::make(PictureReceiver(c.rowAlignment));
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*socket));
  const std::string sent = frameOf('\x21', c.length);
  socket->feed(header(static_cast<std::int32_t>(c.length)) + sent);
  ASSERT_TRUE(eventually([&] { return link->payloadsQueued() == 1; }));
  EXPECT_EQ(link->payloadsInPictures(), c.inPicture ? 1u : 0u);
  auto payload = link->dataqueue.dequeue();
  ASSERT_TRUE(payload);
  ASSERT_EQ((*payload)->length(), c.length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*payload)->bytes()), c.length), sent);
  ASSERT_EQ(payload->picture() != nullptr, c.inPicture);
  if (c.inPicture) {
    EXPECT_EQ(CVPixelBufferGetBaseAddress(payload->picture()), (*payload)->bytes()) << "the bytes are the pixels";
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, NetworkLayerPayloadRead,
                         ::testing::Values(ReadCase{"WholeFrame", framelink::kFrameBytes, 0, true},
                                           ReadCase{"OneByteShort", framelink::kFrameBytes - 1, 0, false},
                                           ReadCase{"OneByteLong", framelink::kFrameBytes + 1, 0, false},
                                           ReadCase{"HalfAFrame", framelink::kFrameBytes / 2, 0, false},
                                           ReadCase{"WholeFrameOverPaddedRows", framelink::kFrameBytes, 1024, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkLayerWithFakeSocket, AFrameCutShortQueuesNothingAndItsPicturesMemoryServesTheNextLink) {
  cv::SurfaceCache::shared().clear();
  const std::size_t before = surfacesAlive();
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*socket));
  socket->feed(header(static_cast<std::int32_t>(framelink::kFrameBytes)) + frameOf('a', framelink::kFrameBytes / 2));
  ASSERT_TRUE(eventually([&] { return socket->outstandingRead() == framelink::kFrameBytes; }));
  EXPECT_EQ(surfacesAlive(), before + 1) << "the read goes into a picture";
  ASSERT_TRUE(socket->closeByPeer());
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 20.000000"));
  settle();
  EXPECT_EQ(link->payloadsQueued(), 0u);
  EXPECT_TRUE(link->dataqueue.isEmpty());
  EXPECT_TRUE(eventually([&] { return cv::SurfaceCache::shared().count() == 1; })) << "its memory is kept for reuse";

  clock.advance(std::chrono::seconds(20));
  velmo::test::drainMainQueue();
  ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), 2u);
  auto next = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*next));
  next->feed(header(static_cast<std::int32_t>(framelink::kFrameBytes)) + frameOf('b'));
  ASSERT_TRUE(eventually([&] { return link->payloadsQueued() == 1; }));
  auto payload = link->dataqueue.dequeue();
  ASSERT_TRUE(payload && payload->picture());
  EXPECT_EQ((*payload)->bytes()[1], 'b');
  EXPECT_EQ(surfacesAlive(), before + 1) << "the whole frame took the memory the cut one gave back";
}

// With nobody taking (the stream stopped, a retry connected), a frame the
// queue drops gives its picture's memory to the next read: no more surfaces
// than the queue's nine and the one being read.
TEST_F(NetworkLayerWithFakeSocket, UntakenFramesHoldNoMoreSurfacesThanTheQueueAndTheReadInFlight) {
  cv::SurfaceCache::shared().clear();
  const std::size_t before = surfacesAlive();
  link->startConnect();
  auto socket = FakeGCDAsyncSocket::last();
  ASSERT_NO_FATAL_FAILURE(greet(*socket));
  constexpr int kFrames = 25;
  for (int i = 0; i < kFrames; ++i) {
    socket->feed(header(static_cast<std::int32_t>(framelink::kFrameBytes)) + frameOf(static_cast<char>('A' + i)));
  }
  ASSERT_TRUE(eventually([&] { return link->payloadsQueued() == kFrames; }));
  settle();
  EXPECT_EQ(link->payloadsInPictures(), static_cast<std::uint64_t>(kFrames));
  EXPECT_LE(surfacesAlive() - before, Queue<LinkPayload>::kMaxElements + 1);
  // The newest nine, each in a picture of its own.
  std::vector<const void*> pixels;
  while (auto payload = link->dataqueue.dequeue()) {
    ASSERT_TRUE(payload->picture());
    pixels.push_back(CVPixelBufferGetBaseAddress(payload->picture()));
    EXPECT_EQ((*payload)->bytes()[1],
              static_cast<std::uint8_t>('A' + kFrames - 9 + static_cast<int>(pixels.size()) - 1));
  }
  EXPECT_EQ(pixels.size(), Queue<LinkPayload>::kMaxElements);
  std::sort(pixels.begin(), pixels.end());
  EXPECT_EQ(std::unique(pixels.begin(), pixels.end()), pixels.end());
}

}  // namespace
