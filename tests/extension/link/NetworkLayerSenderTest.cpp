// The extension's link client against the reference sender on 127.0.0.1:8001.

#include <gtest/gtest.h>

#include <memory>

#include "extension/link/NetworkLayer.h"
#include "framelink/FrameLink.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"
#include "platform/os/test/Capture.h"
#include "tests/support/Eventually.h"
#include "tests/support/SenderFaults.h"
#include "tools/velmo-sender/ReferenceSender.h"

using namespace std::chrono_literals;
using velmo::sender::ReferenceSender;
using velmo::sender::SenderOptions;
using velmo::test::drainMainQueue;
using velmo::test::eventually;
using velmo::test::ProtocolFault;
using velmo::test::quietOptions;

namespace {

// For fill 0x10 the first byte becomes 0x4A, so data that lost its start or was put together out
// of place does not compare equal. The size must be at least 1.
framelink::Bytes payloadOf(std::uint8_t fill, std::size_t size = framelink::kFrameBytes) {
  framelink::Bytes bytes(size, fill);
  bytes[0] = static_cast<std::uint8_t>(fill ^ 0x5A);  // not a uniform block
  return bytes;
}

// Today's date in local time, as the client puts it into its authentication.
std::string localStamp() {
  NSDateFormatter formatter;
  formatter.setDateFormat("yyyyMMdd");
  return formatter.stringFromDate(NSDate::date());
}

// The link is an instance of its own, not the shared one, and talks over a real socket. Tests that
// depend on the retry delays create a TestClock before connecting; the others run in real time.
class NetworkLayerWithSender : public ::testing::Test {
 protected:
  // The client goes first, so that the sender's stop is not taken for a lost connection and
  // answered with a retry.
  void TearDown() override {
    link->stopConnect();
    if (sender) sender->stop();
  }
  void startSender(SenderOptions options) {
    sender = std::make_unique<ReferenceSender>(std::move(options));
    std::string error;
    ASSERT_TRUE(sender->start(&error)) << error;
  }
  // The retry is armed under the client's lock right after its log line:
  // once the lock is free again (currentChunkSize() takes it), it is armed.
  void waitForArmedRetry() { static_cast<void>(link->currentChunkSize()); }
  // Counts payload lines of whatever size: rfind from position 0 matches only at the start of the
  // text, and the size after the prefix is left open.
  std::size_t payloadLines() const {
    std::size_t n = 0;
    for (const auto& text : log.texts()) n += text.rfind("DrexVieoDataNew:osStatus =====  chunkSize", 0) == 0;
    return n;
  }

  os::LogCapture log;
  os::OutputCapture out{os::standardOutput()};
  std::shared_ptr<NetworkLayer> link = NetworkLayer::make();
  std::unique_ptr<ReferenceSender> sender;
};

TEST_F(NetworkLayerWithSender, RunsTheHandshakeAndAnnouncesItselfAsOther) {
  SenderOptions options = quietOptions();
  // Without frames the link stays as the handshake left it, which is what lets dataReceived be
  // checked as false below.
  options.withholdFrames = true;
  startSender(options);
  link->startConnect();
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  const auto record = sender->connections().at(0);
  const std::string expected = "KQDR_" + std::string(framelink::kExtensionDriverVersion) + "_" + localStamp();
  EXPECT_EQ(std::string(record.authentication.begin(), record.authentication.end()), expected);
  // Four bytes, lowest first: 0x0F is 15, the length of "KQAppName_Other".
  EXPECT_EQ(record.applicationNameLength, (framelink::Bytes{0x0F, 0, 0, 0}));
  EXPECT_EQ(record.applicationName, "KQAppName_Other");
  EXPECT_TRUE(out.waitFor("didConnectToHost!\n\n"));
  EXPECT_TRUE(out.waitFor("Here appne send is KQAppName_Other\n"));
  EXPECT_TRUE(link->isConnected);
  EXPECT_FALSE(link->dataReceived);
  // The count takes whole lines, so "connectionRetry 5.000000" would not add to it. One means a
  // single attempt was made.
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====connectionRetry"), 1u);
}

TEST_F(NetworkLayerWithSender, QueuesPayloadsWholeAndHandsOutTheOldestFirst) {
  SenderOptions options = quietOptions();
  options.payloads = std::vector<framelink::Bytes>{payloadOf(0x10), payloadOf(0x20), payloadOf(0x30)};
  options.framesPerSecond = 0;
  startSender(options);
  link->startConnect();
  ASSERT_TRUE(eventually([&] { return payloadLines() == 3; }));
  // The line comes before the payload is queued, under the client's lock.
  static_cast<void>(link->currentChunkSize());
  EXPECT_TRUE(link->dataReceived);
  // 1280 × 720 pixels at two bytes each make 1843200, so each payload arrived as one whole frame.
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====  chunkSize 1843200"), 3u);
  // Oldest first: the payloads must leave the queue in the order in which they were sent.
  for (std::uint8_t fill : {0x10, 0x20, 0x30}) {
    auto payload = link->dataqueue.dequeue();
    ASSERT_TRUE(payload);
    const framelink::Bytes expected = payloadOf(fill);
    ASSERT_EQ((*payload)->length(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), (*payload)->bytes()));
  }
  EXPECT_TRUE(link->dataqueue.isEmpty());
}

// Through the real socket: a whole frame is received into a picture's own
// memory, byte for byte; a payload of another length into a buffer of its own.
TEST_F(NetworkLayerWithSender, WholeFramesAreReceivedIntoPicturesAndOtherLengthsIntoBuffers) {
  SenderOptions options = quietOptions();
  // The middle payload is 2560 bytes short, one row of 1280 pixels at two bytes each, so the
  // client has to change its kind of buffer and change back between neighbouring payloads.
  options.payloads =
      std::vector<framelink::Bytes>{payloadOf(0x10), payloadOf(0x20, framelink::kFrameBytes - 2560), payloadOf(0x30)};
  options.framesPerSecond = 0;
  startSender(options);
  link->startConnect();
  // This counter is waited for instead of the log line, which appears before the payload is in the
  // queue.
  ASSERT_TRUE(eventually([&] { return link->payloadsQueued() == 3; }));
  EXPECT_EQ(link->payloadsInPictures(), 2u);
  for (const auto& [fill, length] : {std::pair<std::uint8_t, std::size_t>{0x10, framelink::kFrameBytes},
                                     {0x20, framelink::kFrameBytes - 2560},
                                     {0x30, framelink::kFrameBytes}}) {
    auto payload = link->dataqueue.dequeue();
    ASSERT_TRUE(payload);
    const framelink::Bytes expected = payloadOf(fill, length);
    ASSERT_EQ((*payload)->length(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), (*payload)->bytes()));
    CVPixelBufferRef picture = payload->picture();
    // A picture must be there for the full length and must be missing for the short one.
    ASSERT_EQ(picture != nullptr, length == framelink::kFrameBytes);
    if (!picture) continue;
    ASSERT_EQ(CVPixelBufferLockBaseAddress(picture, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    const auto* pixels = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(picture));
    // The same address, not just the same bytes: the data is a view of the picture's memory, so no
    // copy was made.
    EXPECT_EQ(pixels, (*payload)->bytes());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels));
    CVPixelBufferUnlockBaseAddress(picture, kCVPixelBufferLock_ReadOnly);
  }
}

TEST_F(NetworkLayerWithSender, AnErrorReportHoldsTheErrorFlagUntilTheNextPayload) {
  SenderOptions options = quietOptions();
  // Paused, because the first payload clears the error flag and could do so before the test has
  // looked at it.
  options.startPaused = true;
  startSender(options);
  link->startConnect();
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  sender->sendErrorReport(1003);
  ASSERT_TRUE(eventually([&] { return link->isErrorOccured.load(); }));
  // An error report is not a disconnect: the link stays up with the flag set.
  EXPECT_TRUE(link->isConnected);
  EXPECT_EQ(link->currentChunkSize(), 5);
  sender->resumeFrames();
  // Both flags are tested together, as the same payload clears one and sets the other.
  EXPECT_TRUE(eventually([&] { return !link->isErrorOccured.load() && link->dataReceived.load(); }));
}

TEST_F(NetworkLayerWithSender, CommandHeadersOfEveryTypeKeepTheLinkReadingHeaders) {
  SenderOptions options = quietOptions();
  options.startPaused = true;
  startSender(options);
  link->startConnect();
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  sender->sendCommand(1);
  sender->sendCommand(3);
  // A type with no meaning to the client is mixed in; it must be passed over like the known ones.
  sender->sendCommand(0x1234);
  sender->sendCommand(1);
  // Two commands of type 1 at two lines each make the four.
  EXPECT_TRUE(out.waitFor("command\n", 4));  // type 1 prints it twice
  sender->resumeFrames();
  // A payload that gets through shows that the client was still in step: had one command taken too
  // few or too many bytes, the next header would be read from the wrong place.
  EXPECT_TRUE(eventually([&] { return link->dataReceived.load(); }));
  EXPECT_FALSE(link->isErrorOccured);
}

TEST_F(NetworkLayerWithSender, TriesAgainEveryFiveSecondsWhileRefused) {
  // Created before the first attempt so that the retries wait on it; the fifteen seconds of this
  // test then take no real time.
  dispatch::TestClock clock;
  link->startConnect();  // nothing listens on 8001 in this namespace
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====socketDidDisconnect 61", attempt));
    ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 5.000000", attempt));
    waitForArmedRetry();
    EXPECT_FALSE(link->isConnected);
    clock.advance(4999ms);
    drainMainQueue();
    // Each attempt logs the bare line, the first one from startConnect(). Just before the delay is
    // over there are as many as passes so far, and one more a millisecond later.
    EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====connectionRetry"), attempt);
    clock.advance(1ms);
    drainMainQueue();
    EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====connectionRetry"), attempt + 1);
  }
  // The retry's line comes before the new attempt's.
  const auto texts = log.texts();
  // The very first attempt logged the bare line before any retry, so the search for it has to
  // start at the retry's line to prove the order.
  const auto retry = std::find(texts.begin(), texts.end(), "DrexVieoDataNew:osStatus =====connectionRetry 5.000000");
  ASSERT_NE(retry, texts.end());
  EXPECT_NE(std::find(retry, texts.end(), "DrexVieoDataNew:osStatus =====connectionRetry"), texts.end());
}

TEST_F(NetworkLayerWithSender, ASenderThatClosesIsTriedAgainTwentySecondsLater) {
  dispatch::TestClock clock;
  SenderOptions options = quietOptions();
  options.closeAfterFrames = 2;
  startSender(options);
  link->startConnect();
  // 7 is logged when an open link is lost, 61 when no usable connection came about. The code goes
  // with the delay: twenty seconds here, five there.
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====socketDidDisconnect 7"));
  EXPECT_FALSE(link->isConnected);
  EXPECT_FALSE(link->dataReceived);
  // Frames that came in before the close are thrown away with the link, so no old picture is left
  // to be shown.
  EXPECT_TRUE(link->dataqueue.isEmpty());
  EXPECT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 20.000000"));
  waitForArmedRetry();
  clock.advance(19999ms);
  drainMainQueue();
  // The sender keeps the record of the closed connection, so one record means no new attempt yet
  // at 19.999 seconds.
  EXPECT_EQ(sender->connections().size(), 1u);
  clock.advance(1ms);
  drainMainQueue();
  EXPECT_TRUE(sender->waitForConnections(2, 10s));
}

// Only a payload may clear the flag. The test looks at it after the report, after the disconnect
// and after the new handshake, with the sender paused so that no payload comes in between.
TEST_F(NetworkLayerWithSender, TheErrorFlagSurvivesAReconnectUntilTheFirstPayload) {
  dispatch::TestClock clock;
  SenderOptions options = quietOptions();
  options.startPaused = true;
  startSender(options);
  link->startConnect();
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  sender->sendErrorReport(1001);
  ASSERT_TRUE(eventually([&] { return link->isErrorOccured.load(); }));
  sender->closeAll();
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====socketDidDisconnect 7"));
  EXPECT_TRUE(link->isErrorOccured);
  waitForArmedRetry();
  // The whole delay after a lost link; five seconds would not set off the retry.
  clock.advance(20s);
  drainMainQueue();
  ASSERT_TRUE(sender->waitForApplicationNames(2, 10s));
  EXPECT_TRUE(eventually([&] { return link->isConnected.load(); }));
  EXPECT_TRUE(link->isErrorOccured);
  sender->resumeFrames();
  EXPECT_TRUE(eventually([&] { return !link->isErrorOccured.load(); }));
}

TEST_F(NetworkLayerWithSender, ItsOwnStopSchedulesNothingButAnEarlierRetryStillConnects) {
  dispatch::TestClock clock;
  link->startConnect();
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 5.000000"));
  waitForArmedRetry();
  // stopConnect() does not cancel a retry that is already armed: once the clock reaches it, the
  // client connects although it was told to stop.
  link->stopConnect();  // the retry is already pending
  // Started only now, as the first attempt had to find nobody listening in order to arm the retry.
  SenderOptions options = quietOptions();
  options.withholdFrames = true;
  startSender(options);
  clock.advance(5s);
  drainMainQueue();
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));

  // Taken while the link is up, so a timer added by the second stop would show as a difference.
  const std::size_t pendingBefore = clock.pendingCount();
  link->stopConnect();
  ASSERT_TRUE(sender->waitForClosed(1, 10s));
  // The drop's disconnect carries no error: no log line, no retry.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====socketDidDisconnect 7"), 0u);
  EXPECT_EQ(clock.pendingCount(), pendingBefore);
  EXPECT_FALSE(link->isConnected);
}

// After a reply it does not accept, the client neither goes on nor hangs up: it sends no
// application name, and so gets no frames, but stays connected.
TEST_F(NetworkLayerWithSender, ARejectedReplyLeavesTheLinkOpenAndSilent) {
  SenderOptions options = quietOptions();
  options.reply = velmo::sender::ReplyMode::wrongStamp;
  startSender(options);
  link->startConnect();
  ASSERT_TRUE(eventually([&] { return link->isConnected.load(); }));
  // Waits until the reply has gone out; the pause after it gives the client time to react, should
  // it do so wrongly.
  ASSERT_TRUE(sender->waitFor([](const auto& records) { return !records.empty() && !records[0].reply.empty(); }, 10s));
  std::this_thread::sleep_for(100ms);
  const auto record = sender->connections().at(0);
  EXPECT_TRUE(record.applicationNameLength.empty());
  EXPECT_FALSE(record.applicationName);
  EXPECT_EQ(record.framesSent, 0u);
  EXPECT_TRUE(link->isConnected);
  EXPECT_FALSE(link->dataReceived);
  EXPECT_EQ(out.count("Here appne send is"), 0u);
}

TEST_F(NetworkLayerWithSender, RestartsWhileFramesFlowRunEachNewHandshakeThrough) {
  // The old socket's reads race every restart: each new socket must still
  // see its own handshake through, with no read left on it by the old one.
  SenderOptions options = quietOptions();
  // Small payloads at 2000 a second keep a read under way almost without a break, so that the
  // restarts fall in the middle of one.
  options.payloads = std::vector<framelink::Bytes>{payloadOf(0x11, 1000)};
  options.loopPayloads = true;
  options.framesPerSecond = 2000;
  startSender(options);
  for (std::size_t start = 1; start <= 40; ++start) {
    link->startConnect();
    // Handshakes are counted over all connections, so start 7 needs the seventh name. A socket
    // stuck in its handshake would leave the count one short.
    ASSERT_TRUE(sender->waitForApplicationNames(start, 10s)) << "start " << start;
  }
  const std::size_t before = payloadLines();
  // The count is taken after the last restart, and more lines have to follow: the surviving link
  // really receives.
  EXPECT_TRUE(eventually([&] { return payloadLines() > before; }));
  EXPECT_TRUE(link->isConnected);
  // Replacing a socket is not a loss. If the old one's disconnect were treated as such, it would
  // arm a twenty-second retry beside the new link.
  EXPECT_EQ(log.count("DrexVieoDataNew:osStatus =====connectionRetry 20.000000"), 0u);
}

// Adds a parameter to the same fixture: one fault for the sender to inject, with a name for the
// test.
class NetworkLayerProtocolFault : public NetworkLayerWithSender, public ::testing::WithParamInterface<ProtocolFault> {};

TEST_P(NetworkLayerProtocolFault, DropsTheLinkAndTriesAgainLikeAClose) {
  dispatch::TestClock clock;
  SenderOptions options = quietOptions();
  options.framesPerSecond = 0;
  options.closeAfterFrames = 1000;  // a bound, should the fault go unnoticed
  auto injection = GetParam().injection;
  // Set on a copy, as the parameter is const. Two good payloads go first, so the fault hits a link
  // that already works, and at most two payload lines may be logged.
  injection.afterFrames = 2;
  options.injections.push_back(injection);
  startSender(options);
  link->startConnect();
  ASSERT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====socketDidDisconnect 7"));
  EXPECT_TRUE(log.waitFor("DrexVieoDataNew:osStatus =====connectionRetry 20.000000"));
  EXPECT_FALSE(link->isConnected);
  // The good payloads received before the fault are dropped as well, as after a close by the
  // sender.
  EXPECT_TRUE(link->dataqueue.isEmpty());
  EXPECT_LE(payloadLines(), 2u);
  EXPECT_TRUE(sender->waitForClosed(1, 10s));
}

// One test for each length in the shared list; the suite below runs the same checks for a packet
// type the client does not know.
INSTANTIATE_TEST_SUITE_P(Lengths, NetworkLayerProtocolFault, ::testing::ValuesIn(velmo::test::kBadPayloadLengths),
                         velmo::test::faultName);
INSTANTIATE_TEST_SUITE_P(PacketType, NetworkLayerProtocolFault,
                         ::testing::Values(velmo::test::ProtocolFault{"UnknownPacketType",
                                                                      velmo::sender::Injection::packetType(7)}),
                         velmo::test::faultName);

}  // namespace
