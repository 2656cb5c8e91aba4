// The plug-in's link client against the reference sender on 127.0.0.1:8001.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "framelink/FrameLink.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "plugin/link/CDrexVDriverInterface.h"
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

// Gives a missing text a visible value, so that it can be compared without dereferencing null and
// is not mistaken for an empty one.
std::string text(const CDrexVDriverInterface::Text& t) { return t ? *t : std::string("<none>"); }

class PlugInLinkWithSender : public ::testing::Test {
 protected:
  // The flag goes down before the stop, so that the disconnect it causes is not answered with a
  // retry. The link is stopped before the sender for the same reason: a sender closing first would
  // look like a lost connection. One test also calls this between its cases, so it has to work
  // more than once.
  void TearDown() override {
    link->setIsInterfaceUp(false);
    link->stopSocket();
    if (sender) sender->stop();
  }
  // A failed ASSERT ends this helper and marks the test as failed, but the calling test goes on
  // from the next line.
  void startSender(SenderOptions options) {
    sender = std::make_unique<ReferenceSender>(std::move(options));
    std::string error;
    ASSERT_TRUE(sender->start(&error)) << error;
  }
  // The owner must be stored before the socket starts, because its name is sent during the
  // handshake. With null nothing is stored, and the name sent then ends in "(null)".
  void startLink(const char* owner) {
    if (owner) link->ownerAppName.store(std::make_shared<const std::string>(owner));
    link->setIsInterfaceUp(true);
    link->startSocket();
  }
  // The 20-second retry is posted to the main queue by the disconnect
  // handler, under the client's lock, then armed as a timer on the main run
  // loop. Once the lock is free again (port() takes it) the post is made;
  // running the main queue then arms the timer.
  void armRetry() {
    static_cast<void>(link->port());
    drainMainQueue();
  }
  // Advancing the clock makes timers due, and draining the main queue afterwards runs what they
  // started. Without the drain a check right after it could come too early.
  static void passDelay(dispatch::TestClock& clock, std::chrono::milliseconds delay) {
    clock.advance(delay);
    drainMainQueue();
  }

  // Declared first and so destroyed last: the capture outlives the link and the sender.
  os::LogCapture log;
  std::shared_ptr<CDrexVDriverInterface> link = CDrexVDriverInterface::init();
  std::unique_ptr<ReferenceSender> sender;
};

TEST_F(PlugInLinkWithSender, HandshakeCarriesTheUtcStampAndTheOwnerName) {
  struct Case {
    const char* owner;
    const char* expectedName;
  };
  for (const Case& c : {Case{"Zoom", "KQAppName_Zoom"}, Case{nullptr, "KQAppName_(null)"}}) {
    SCOPED_TRACE(c.expectedName);
    SenderOptions options = quietOptions();
    options.withholdFrames = true;
    startSender(options);
    // Replaces the fixture's link in each case. The second case has no owner, and the first case's
    // "Zoom" would otherwise still be stored.
    link = CDrexVDriverInterface::init();
    startLink(c.owner);
    // The name is sent after the authentication, so once it has arrived the record read below
    // holds both.
    ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
    const auto record = sender->connections().at(0);
    const std::string expected =
        "KQDR_" + std::string(framelink::kPlugInDriverVersion) + "_" + velmo::sender::utcDateStamp();
    EXPECT_EQ(std::string(record.authentication.begin(), record.authentication.end()), expected);
    EXPECT_EQ(record.applicationName, c.expectedName);
    const std::string name(c.expectedName);
    EXPECT_EQ(record.applicationNameLength, framelink::applicationNameLength(name));
    EXPECT_TRUE(link->isConnected());
    EXPECT_TRUE(log.waitFor("DrexVideoData: Driver version is matched"));
    // Stops this case's sender before the next one is started on the same port. gtest calls it
    // again after the test, which does no harm.
    TearDown();
  }
}

TEST_F(PlugInLinkWithSender, ASecondStartKeepsTheOneConnection) {
  SenderOptions options = quietOptions();
  options.withholdFrames = true;
  startSender(options);
  startLink("Zoom");
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  link->startSocket();
  // That no second connection comes cannot be waited for, so a wrong one is given a short time to
  // show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sender->connections().size(), 1u);
  EXPECT_EQ(sender->openConnections(), 1u);
  // The line is written for each call of startSocket, even for the second one, which opens
  // nothing.
  EXPECT_EQ(log.count("DrexVideoData: Start Connetion ----------- "), 2u);
  EXPECT_EQ(link->port(), 8001);
}

TEST_F(PlugInLinkWithSender, RefusedWhileWantedTriesEveryTwentySecondsAndNotOnceUnwanted) {
  dispatch::TestClock clock;
  // No sender has been started, so the connection is refused at once and the link enters its retry
  // path.
  startLink("Zoom");
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Start Interface 1", attempt));
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(text(link->messageToShow.load()), "Velmo is not Running.");
    armRetry();
    // The delay is checked on both sides: after 19999 ms the number of starts is unchanged, and
    // the last millisecond brings one more. In the first round it goes from 1 to 2, in the second
    // from 2 to 3.
    passDelay(clock, 19999ms);
    EXPECT_EQ(log.count("DrexVideoData: Start Connetion ----------- "), attempt);
    passDelay(clock, 1ms);
    EXPECT_EQ(log.count("DrexVideoData: Start Connetion ----------- "), attempt + 1);
  }
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Start Interface 1", 3));
  // The timer must be armed before the flag goes down in the next line, since the case is a retry
  // that is already pending when the link is no longer wanted.
  armRetry();
  link->setIsInterfaceUp(false);
  passDelay(clock, 20s);  // the retry armed while wanted still runs once
  // The digit at the end of the line is the flag at the time of the failure, now 0 instead of 1.
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Start Interface 0"));
  const std::size_t starts = log.count("DrexVideoData: Start Connetion ----------- ");
  armRetry();
  // Three times the retry interval, so that a wrongly scheduled start would certainly fall due.
  passDelay(clock, 60s);
  EXPECT_EQ(log.count("DrexVideoData: Start Connetion ----------- "), starts);
}

TEST_F(PlugInLinkWithSender, ARejectedReplyDropsTheLinkAndRetriesAfterTwentySeconds) {
  dispatch::TestClock clock;
  SenderOptions options = quietOptions();
  // The sender answers, but with a stamp the link does not accept, so the link itself drops a
  // connection that was already made.
  options.reply = velmo::sender::ReplyMode::wrongStamp;
  startSender(options);
  startLink("Zoom");
  ASSERT_TRUE(log.waitFor("DrexVideoData: Driver version is failed"));
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Severver sock(null)"));
  EXPECT_TRUE(sender->waitForClosed(1, 10s));
  EXPECT_FALSE(link->isConnected());
  armRetry();
  passDelay(clock, 20s);
  EXPECT_TRUE(sender->waitForConnections(2, 10s));
}

TEST_F(PlugInLinkWithSender, ErrorReportsSetTheFlagAndTheTextAPayloadClearsOnlyTheFlag) {
  SenderOptions options = quietOptions();
  // Holds the frames back, because a payload arriving after the error would clear the flag before
  // it is checked.
  options.startPaused = true;
  startSender(options);
  startLink("Zoom");
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  sender->sendErrorReport(1003);
  // The flag is set first, the text right after it.
  ASSERT_TRUE(eventually([&] { return text(link->messageToShow.load()) == "DEVICE_BUSY"; }));
  EXPECT_TRUE(link->isErrorOccured());
  sender->resumeFrames();
  // The payload has to be in and the flag cleared. The text is left as it was, so "DEVICE_BUSY" is
  // still there in the next check.
  ASSERT_TRUE(eventually([&] { return link->DataReceived() && !link->isErrorOccured(); }));
  EXPECT_EQ(text(link->messageToShow.load()), "DEVICE_BUSY");

  sender->sendErrorReport(1006);
  ASSERT_TRUE(log.waitFor("DrexVideoData:  Here processErrorCode  is 1006"));
  // This code takes the text away altogether: the pointer becomes null, not an empty string. The
  // log line comes first, so the change is waited for.
  EXPECT_TRUE(eventually([&] { return !link->messageToShow.load(); }));
}

TEST_F(PlugInLinkWithSender, PayloadsArriveInOrderAndEachDequeueTakesTheNewest) {
  SenderOptions options = quietOptions();
  std::vector<framelink::Bytes> payloads;
  // Payload i is filled with the byte i, so one byte is enough to tell which payload was taken.
  for (std::uint8_t i = 1; i <= 3; ++i) payloads.emplace_back(framelink::kFrameBytes, i);
  options.payloads = payloads;
  options.framesPerSecond = 0;
  startSender(options);
  startLink("Zoom");
  // However the three arrive against the takes, each take is newer than the
  // one before and the last is the last sent.
  std::vector<std::uint8_t> taken;
  ASSERT_TRUE(eventually([&] {
    if (auto payload = link->mDataQueueObj.dequeue()) {
      EXPECT_EQ(payload->length(), framelink::kFrameBytes);
      // The last byte is read, so a payload cut short or filled in part would show up here.
      taken.push_back(payload->bytes()[framelink::kFrameBytes - 1]);
    }
    return !taken.empty() && taken.back() == 3;
  }));
  EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
  // Sorted and without equal neighbours means strictly rising: 1, 3 or 3 alone would pass, while
  // 1, 1, 3 would mean that one payload was handed out twice.
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  // All three were read, including those a dequeue passed over in favour of a newer one.
  EXPECT_TRUE(log.waitFor("DrexVideo: read data  1843200", 3));
}

TEST_F(PlugInLinkWithSender, TheStopsOwnDisconnectStopsAgainAndSchedulesNothing) {
  dispatch::TestClock clock;
  SenderOptions options = quietOptions();
  options.withholdFrames = true;
  startSender(options);
  startLink("Zoom");
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  link->setIsInterfaceUp(false);
  link->stopSocket();
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Severver sock(null)"));
  // The disconnect event arrives after the stop has returned. Its handler finds the link unwanted
  // and stops once more, which makes the second line.
  ASSERT_TRUE(log.waitFor("DrexVideoData: In close socket", 2));  // the stop, then its own event's stop
  // Would arm a retry if the handler had posted one by mistake. The minute that follows would then
  // bring a second connection.
  armRetry();
  passDelay(clock, 60s);
  EXPECT_EQ(sender->connections().size(), 1u);
  EXPECT_EQ(text(link->messageToShow.load()), "Velmo is not Running.");
  EXPECT_EQ(link->mDataQueueObj.count(), 0);
}

TEST_F(PlugInLinkWithSender, StopsAndStartsWhileFramesFlowRunEachNewHandshakeThrough) {
  // The old socket's reads and its end race every stop and start: each new
  // socket must see its own handshake through and stay connected.
  SenderOptions options = quietOptions();
  // Small payloads at a high rate keep a read in progress nearly all the time, so the stops below
  // are likely to fall into one.
  options.payloads = std::vector<framelink::Bytes>{framelink::Bytes(1000, 0x11)};
  options.loopPayloads = true;
  options.framesPerSecond = 500;
  startSender(options);
  startLink("Zoom");
  ASSERT_TRUE(sender->waitForApplicationNames(1, 10s));
  // Counts the handshakes in total: the first start made one, and the 29 restarts here bring it to
  // 30. Nothing waits between stop and start, so the end of the old socket can arrive when the new
  // one is already in use.
  for (std::size_t start = 2; start <= 30; ++start) {
    link->setIsInterfaceUp(false);
    link->stopSocket();
    link->setIsInterfaceUp(true);
    link->startSocket();
    ASSERT_TRUE(sender->waitForApplicationNames(start, 10s)) << "start " << start;
  }
  // Counted after the last restart, so that a further line shows frames arriving now and not just
  // those of earlier connections.
  const std::size_t before = log.count("DrexVideo: read data  1000");
  EXPECT_TRUE(eventually([&] { return log.count("DrexVideo: read data  1000") > before; }));
  EXPECT_TRUE(link->isConnected());
}

// Runs one test body for each kind of broken packet, with the fixture above unchanged.
class PlugInLinkProtocolFault : public PlugInLinkWithSender, public ::testing::WithParamInterface<ProtocolFault> {};

TEST_P(PlugInLinkProtocolFault, DropsTheLinkIntoTheReconnectPath) {
  dispatch::TestClock clock;
  SenderOptions options = quietOptions();
  options.framesPerSecond = 0;
  options.closeAfterFrames = 1000;
  // Copied because the parameter is const and shared, while the position of the fault is set here.
  // After two good frames the fault meets a link that is already streaming.
  auto injection = GetParam().injection;
  injection.afterFrames = 2;
  options.injections.push_back(injection);
  startSender(options);
  startLink("Zoom");
  ASSERT_TRUE(log.waitFor("DrexVideoData: eror)))))))))) in Severver sock(null)"));
  EXPECT_TRUE(sender->waitForClosed(1, 10s));
  EXPECT_FALSE(link->isConnected());
  // The good frames that came before the fault must be gone from the queue too.
  EXPECT_EQ(link->mDataQueueObj.count(), 0);
  armRetry();
  // The full delay has to pass before the sender sees its second connection, so a protocol fault
  // takes the same path as a lost link.
  passDelay(clock, 20s);
  EXPECT_TRUE(sender->waitForConnections(2, 10s));
}

// faultName supplies the last part of each test's name, so a failure tells which length was sent.
INSTANTIATE_TEST_SUITE_P(Lengths, PlugInLinkProtocolFault, ::testing::ValuesIn(velmo::test::kBadPayloadLengths),
                         velmo::test::faultName);

// A header of an unknown type after frames: nothing says what follows it.
const velmo::test::ProtocolFault kUnknownPacketTypes[] = {
    {"PacketType0", velmo::sender::Injection::packetType(0)},
    {"PacketType3", velmo::sender::Injection::packetType(3)},
    {"PacketType255", velmo::sender::Injection::packetType(255)},
};
INSTANTIATE_TEST_SUITE_P(PacketTypes, PlugInLinkProtocolFault, ::testing::ValuesIn(kUnknownPacketTypes),
                         velmo::test::faultName);

}  // namespace
