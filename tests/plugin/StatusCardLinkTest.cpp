// The card a tick shows after what the link went through, played by a
// scripted sender: the link's message stands under the state text only where
// it tells of that state, whatever the link kept from before.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "framelink/FrameLink.h"
#include "platform/foundation/NSDateFormatter.h"
#include "platform/net/test/FakeGCDAsyncSocket.h"
#include "tests/plugin/CardPictures.h"
#include "tests/plugin/PumpFixture.h"
#include "tests/support/Eventually.h"

namespace {

using velmo::test::Box;
using velmo::test::drainMainQueue;
using velmo::test::eventually;
using velmo::test::inkBox;
using velmo::test::kMessageRowsFrom;

std::string bytes(const framelink::Bytes& b) { return std::string(b.begin(), b.end()); }

class StatusCardAfter;
using Step = std::function<void(StatusCardAfter&)>;

struct Story {
  const char* name;
  std::vector<Step> steps;  // what the link goes through, after its first start
  const char* state;        // the state text the card shows then
  CGFloat x;                // where that text starts
  const char* message;      // the line under it, or null for none
};

void PrintTo(const Story& story, std::ostream* out) { *out << story.name; }

class StatusCardAfter : public velmo::test::PumpFixture, public ::testing::WithParamInterface<Story> {
 protected:
  void SetUp() override {
    PumpFixture::SetUp();
    FakeGCDAsyncSocket::install();
    link->setIsInterfaceUp(true);
    link->startSocket();
  }
  void TearDown() override {
    link->setIsInterfaceUp(false);
    link->stopSocket();
    FakeGCDAsyncSocket::uninstall();
    PumpFixture::TearDown();
  }

 public:
  // The steps of the stories below, each the sender's or the link's own doing.

  // The client's handlers run under its lock: once it is free again, the
  // event in hand has been handled completely.
  void settle() { static_cast<void>(link->port()); }
  static std::shared_ptr<FakeGCDAsyncSocket> socket() { return FakeGCDAsyncSocket::last(); }

  // The sender accepts and answers the handshake; the link is up.
  void connect() {
    ASSERT_TRUE(socket()->acceptConnect());
    ASSERT_TRUE(eventually([&] { return socket()->outstandingRead() == 25u; }));
    NSDateFormatter formatter;
    formatter.setDateFormat(std::string(framelink::kDateStampPattern));
    formatter.setTimeZone(*NSTimeZone::timeZoneWithAbbreviation("UTC"));
    socket()->feed("ABCD_00.00.00.00_" + formatter.stringFromDate(NSDate::date()));
    ASSERT_TRUE(eventually([&] { return socket()->outstandingRead() == 5u; }));
    ASSERT_TRUE(link->isConnected());
  }
  void refuse() {
    ASSERT_TRUE(socket()->refuse());
    ASSERT_TRUE(eventually([&] { return socket()->isDropped(); }));
    settle();
  }
  void frame() {
    socket()->feed(bytes(framelink::dataHeader(100)) + std::string(100, 'p'));
    ASSERT_TRUE(eventually([&] { return link->DataReceived(); }));
  }
  void drop() {
    ASSERT_TRUE(socket()->closeByPeer());
    ASSERT_TRUE(eventually([&] { return socket()->isDropped(); }));
    settle();
  }
  void reset() {
    ASSERT_TRUE(socket()->failWith({NSPOSIXErrorDomain, 54, "Connection reset by peer"}));
    ASSERT_TRUE(eventually([&] { return socket()->isDropped(); }));
    settle();
  }
  void errorReport(std::uint16_t code) {
    socket()->feed(bytes(framelink::commandHeader(framelink::kCommandErrorReport, code)));
    ASSERT_TRUE(eventually([&] { return link->isErrorOccured(); }));
    settle();
  }
  // The link's own start again, 20 seconds after its trouble.
  void retry() {
    const std::size_t before = FakeGCDAsyncSocket::instances().size();
    drainMainQueue();  // arms the start on the main run loop
    clock.advance(std::chrono::seconds(20));
    drainMainQueue();
    ASSERT_EQ(FakeGCDAsyncSocket::instances().size(), before + 1);
  }
};

TEST_P(StatusCardAfter, ShowsTheMessageLineOnlyUnderTheStateItTellsOf) {
  const Story& story = GetParam();
  for (const Step& step : story.steps) {
    step(*this);
    ASSERT_FALSE(HasFatalFailure());
  }
  stream->fillFrame();
  auto sample = take();
  ASSERT_TRUE(sample);
  const auto pixels = pixelsOf(sample.get());
  const Box message = inkBox(pixels, kMessageRowsFrom, 720);
  EXPECT_EQ(message.empty(), story.message == nullptr) << (story.message ? "no message line" : "a message line");
  const std::string shown = story.message ? story.message : "";
  EXPECT_EQ(pixels, velmo::test::drawnCard(story.state, story.x, story.message ? &shown : nullptr))
      << "not the card of " << story.state << " over " << (story.message ? story.message : "no line");
}

namespace step {
const Step refuse = [](StatusCardAfter& t) { t.refuse(); };
const Step connect = [](StatusCardAfter& t) { t.connect(); };
const Step retry = [](StatusCardAfter& t) { t.retry(); };
const Step frame = [](StatusCardAfter& t) { t.frame(); };
const Step drop = [](StatusCardAfter& t) { t.drop(); };
const Step reset = [](StatusCardAfter& t) { t.reset(); };
Step errorReport(std::uint16_t code) {
  return [code](StatusCardAfter& t) { t.errorReport(code); };
}
}  // namespace step

constexpr const char* kConnectingI = "CONNECTING I...";
constexpr const char* kConnectingII = "CONNECTING II...";
constexpr const char* kNoSignal = "NO SIGNAL...";
constexpr const char* kNotRunning = "Velmo is not Running.";

INSTANTIATE_TEST_SUITE_P(
    Link, StatusCardAfter,
    ::testing::Values(
        Story{"FirstAttempt", {}, kConnectingI, 180, nullptr},
        Story{"FailedConnect", {step::refuse}, kConnectingI, 180, kNotRunning},
        Story{"ConnectedAfterAFailedConnect", {step::refuse, step::retry, step::connect}, kConnectingII, 150, nullptr},
        Story{"ConnectedAfterADrop",
              {step::connect, step::frame, step::drop, step::retry, step::connect},
              kConnectingII,
              150,
              nullptr},
        Story{"DropAfterFrames", {step::connect, step::frame, step::drop}, kConnectingI, 180, kNotRunning},
        Story{"ResetAfterFrames", {step::connect, step::frame, step::reset}, kConnectingI, 180, kNotRunning},
        Story{"FailedRetryAfterADrop",
              {step::connect, step::frame, step::drop, step::retry, step::refuse},
              kConnectingI,
              180,
              kNotRunning},
        Story{"ErrorReport", {step::connect, step::errorReport(1003)}, kNoSignal, 280, "DEVICE_BUSY"},
        Story{"ErrorReportAfterAFailedConnect",
              {step::refuse, step::retry, step::connect, step::errorReport(1001)},
              kNoSignal,
              280,
              "DEVICE_NOT_CONNECTED"},
        Story{"ErrorReportAfterFrames",
              {step::connect, step::frame, step::errorReport(1005)},
              kNoSignal,
              280,
              "SENDER_NOT_AVAILABLE"},
        // An unknown code leaves the link no text, the failed connect's gone too.
        Story{"ErrorReportOfAnUnknownCode",
              {step::refuse, step::retry, step::connect, step::errorReport(1006)},
              kNoSignal,
              280,
              nullptr},
        // The report's flag outlives the drop; the drop's text does not tell of the report.
        Story{"ConnectedAgainAfterAnErrorReportAndADrop",
              {step::connect, step::errorReport(1003), step::drop, step::retry, step::connect},
              kNoSignal,
              280,
              nullptr},
        Story{"DropAfterAnErrorReport",
              {step::connect, step::errorReport(1003), step::drop},
              kConnectingI,
              180,
              kNotRunning}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
