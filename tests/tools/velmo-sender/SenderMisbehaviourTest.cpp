// The faults the reference sender commits on request, byte for byte.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <functional>

#include "tests/tools/velmo-sender/SenderTestSupport.h"
#include "tools/camera-client/FrameStamp.h"

namespace velmo::sender::test {
namespace {

// After the handshake: the first bytes the client must read, then a normal
// frame header.
struct StreamCase {
  // Becomes the end of the test's name through the generator below the table, so it must be unique
  // and hold only letters, digits and underscores.
  std::string name;
  std::function<void(SenderOptions&)> configure;
  // Everything the sender puts ahead of the first frame. Its size decides how much the test reads,
  // so a missing or surplus byte shows up in the header read after it.
  Bytes expected;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class StreamFault : public ::testing::TestWithParam<StreamCase> {};

// Reads the fault and then one frame header over a fresh connection. The second read proves that
// the sender goes on with a whole packet at the right offset after the fault.
TEST_P(StreamFault, SendsTheExpectedBytesThenFrames) {
  auto options = quietOptions();
  options.framesPerSecond = 0;
  GetParam().configure(options);
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  const auto& expected = GetParam().expected;
  EXPECT_EQ(client.read(expected.size()), expected);
  EXPECT_EQ(client.read(5), kFrameHeader);
  // The record belongs to the sender's side and may lag behind what the client has read, hence a
  // wait rather than a plain check. The predicate tests for an empty list first because r[0] needs
  // a connection.
  ASSERT_TRUE(sender->waitFor([](const auto& r) { return !r.empty() && !r[0].faults.empty(); }, 5s));
}

// A command packet is the byte 1, a 16-bit command type and a 16-bit code, both high byte first:
// type 258 is 0x0102, giving 1, 2, and code 1001 is 0x03E9, giving 0x03, 0xE9. A data packet is
// the byte 2 and a 32-bit length, low byte first: INT32_MIN is 0x80000000, giving 0, 0, 0, 0x80.
// Where a payload goes along, it is filled with 0xA5; for INT32_MAX the header stands alone
// although a payload is asked for.
const std::vector<StreamCase> kStreamCases = {
    {"ErrorReport1003", [](auto& o) { o.injections.push_back(Injection::errorReport(1003)); }, {1, 0, 2, 0x03, 0xEB}},
    {"ErrorReport1006", [](auto& o) { o.injections.push_back(Injection::errorReport(1006)); }, {1, 0, 2, 0x03, 0xEE}},
    {"CommandType1", [](auto& o) { o.injections.push_back(Injection::command(1)); }, {1, 0, 1, 0, 0}},
    {"CommandType3", [](auto& o) { o.injections.push_back(Injection::command(3)); }, {1, 0, 3, 0, 0}},
    {"CommandType258WithCode",
     [](auto& o) { o.injections.push_back(Injection::command(258, 1001)); },
     {1, 1, 2, 0x03, 0xE9}},
    {"TwoCommandsInARow",
     [](auto& o) {
       // Both are due before the first frame, so they must leave in the order they were added.
       o.injections.push_back(Injection::command(1));
       o.injections.push_back(Injection::errorReport(1002));
     },
     {1, 0, 1, 0, 0, 1, 0, 2, 0x03, 0xEA}},
    {"UnknownPacketType7", [](auto& o) { o.injections.push_back(Injection::packetType(7)); }, {7, 0, 0, 0, 0}},
    {"LengthZero", [](auto& o) { o.injections.push_back(Injection::dataLength(0, true)); }, {2, 0, 0, 0, 0}},
    {"LengthMinusOne",
     [](auto& o) { o.injections.push_back(Injection::dataLength(-1, true)); },
     {2, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"LengthInt32Min",
     [](auto& o) { o.injections.push_back(Injection::dataLength(INT32_MIN, true)); },
     {2, 0, 0, 0, 0x80}},
    {"LengthFiveWithPayload", [](auto& o) { o.injections.push_back(Injection::dataLength(5, true)); },
     concat({{2, 5, 0, 0, 0}, Bytes(5, 0xA5)})},
    {"LengthFiveAlone", [](auto& o) { o.injections.push_back(Injection::dataLength(5, false)); }, {2, 5, 0, 0, 0}},
    {"LengthTwentyFiveWithPayload", [](auto& o) { o.injections.push_back(Injection::dataLength(25, true)); },
     concat({{2, 25, 0, 0, 0}, Bytes(25, 0xA5)})},
    {"LengthInt32MaxNeverWithPayload",
     [](auto& o) { o.injections.push_back(Injection::dataLength(INT32_MAX, true)); },
     {2, 0xFF, 0xFF, 0xFF, 0x7F}},
    {"RawBytes",
     [](auto& o) {
       o.injections.push_back(Injection::raw({0xDE, 0xAD}));
     },
     {0xDE, 0xAD}},
};

INSTANTIATE_TEST_SUITE_P(ReferenceSender, StreamFault, ::testing::ValuesIn(kStreamCases),
                         [](const auto& info) { return info.param.name; });

// Reads frames and command headers until `frames` frames; returns the
// sequence as text: "F" per frame, "E<code>" per error report, "C<type>" per command.
std::string readSequence(TestClient& client, int frames) {
  std::string sequence;
  while (frames > 0) {
    const auto header = client.read(5);
    // The mark shows in a failed comparison that a read came back without a packet, and after
    // which packets that was.
    if (!header) return sequence + "!";
    const framelink::HeaderView view(*header);
    if (view.packetType() == 2) {
      // The payload has to be taken off the stream, or the next read would take picture bytes for
      // a header. Its size comes from the header, so the small payloads of some tests work too.
      if (!client.read(static_cast<std::size_t>(view.payloadLength()))) return sequence + "!";
      sequence += "F";
      --frames;
    } else if (view.commandType() == 2) {
      sequence += 'E';
      sequence += std::to_string(view.errorCode());
    } else {
      sequence += 'C';
      sequence += std::to_string(view.commandType());
    }
  }
  return sequence;
}

TEST(ReferenceSenderFault, ErrorReportAfterNFramesThenPeriodically) {
  auto options = quietOptions();
  options.framesPerSecond = 0;
  // The report is due after 2 frames and then every 3, so after frames 2, 5 and 8; the command is
  // due once, after frame 1. Nine frames are thus the fewest that show a frame after the third
  // report.
  options.injections.push_back(Injection::errorReport(1001, 2, 3));
  options.injections.push_back(Injection::command(3, 0, 1));
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(readSequence(client, 9), "FC3FE1001FFFE1001FFFE1001F");
}

TEST(ReferenceSenderFault, ClosesAfterNFrames) {
  auto options = quietOptions();
  options.framesPerSecond = 0;
  options.closeAfterFrames = 3;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(readSequence(client, 3), "FFF");
  // Silence alone would also fit a stall. The empty read rules out a fourth frame, and eof() tells
  // that the sender has closed.
  EXPECT_TRUE(client.readFor(2s).empty());
  EXPECT_TRUE(client.eof());
  ASSERT_TRUE(sender->waitForClosed(1, 5s));
  const auto record = sender->connections()[0];
  EXPECT_EQ(record.framesSent, 3U);
  EXPECT_NE(record.closeReason.find("after 3 frames"), std::string::npos) << record.closeReason;
}

TEST(ReferenceSenderFault, CloseAfterZeroClosesRightAfterTheHandshake) {
  auto options = quietOptions();
  // Zero is a count of its own, not a way to switch the fault off: the connection ends with no
  // frame sent.
  options.closeAfterFrames = 0;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  EXPECT_TRUE(client.readFor(2s).empty());
  EXPECT_TRUE(client.eof());
}

// How the connection ends once nothing more is readable: 0 for an orderly
// close (end of stream), the errno of a failed read otherwise, -1 when it
// does not end within the time-out.
int endOfConnection(TestClient& client, std::chrono::milliseconds timeout = 5000ms) {
  // One deadline covers the whole loop, so data that keeps arriving cannot stretch the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    // poll reports a hang-up or an error even when only POLLIN is asked for, so a reset wakes it
    // as well.
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (r == 0) return 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}

TEST(ReferenceSenderFault, ResetsEachConnectionAfterNFramesAndKeepsListening) {
  auto options = quietOptions();
  options.framesPerSecond = 0;
  // Small frames: all of them are in the client's buffer before the reset,
  // which throws away whatever the sender's kernel has not sent yet.
  options.payloads = std::vector<Bytes>{Bytes(100, 0x11), Bytes(100, 0x22)};
  options.loopPayloads = true;
  options.resetAfterFrames = 3;
  auto sender = startSender(options);
  // The second round is what shows that the sender still accepts clients after a reset. Each round
  // has a client of its own, and its number is the sender's connection number.
  for (std::size_t connection = 1; connection <= 2; ++connection) {
    SCOPED_TRACE(connection);
    TestClient client;
    ASSERT_TRUE(client.connected()) << "the sender listens again after a reset: errno " << client.connectError();
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(readSequence(client, 3), "FFF");
    EXPECT_EQ(endOfConnection(client), ECONNRESET) << "a reset, not a close";
    ASSERT_TRUE(sender->waitForClosed(connection, 5s));
    const auto record = sender->connections()[connection - 1];
    EXPECT_EQ(record.framesSent, 3U);
    EXPECT_EQ(record.closeReason, "reset by the sender after 3 frames");
    EXPECT_EQ(record.faults, std::vector<std::string>{"resetting the connection after 3 frames"});
  }
}

TEST(ReferenceSenderFault, CloseAfterNFramesIsAnOrderlyCloseNotAReset) {
  auto options = quietOptions();
  options.framesPerSecond = 0;
  options.payloads = std::vector<Bytes>{Bytes(100, 0x11)};
  options.loopPayloads = true;
  options.closeAfterFrames = 1;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(readSequence(client, 1), "F");
  EXPECT_EQ(endOfConnection(client), 0);
}

TEST(ReferenceSenderFault, StallsAfterNFramesAndKeepsTheConnection) {
  auto options = quietOptions();
  options.framesPerSecond = 0;
  options.stallAfterFrames = 2;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  EXPECT_EQ(readSequence(client, 2), "FF");
  // Quiet for 300 ms and yet not at the end of the stream is what sets a stall apart from a close.
  EXPECT_TRUE(client.readFor(300ms).empty());
  EXPECT_FALSE(client.eof());
  const auto record = sender->connections()[0];
  EXPECT_EQ(record.framesSent, 2U);
  EXPECT_FALSE(record.closed);
}

TEST(ReferenceSenderFault, WithholdsAllFrames) {
  auto options = quietOptions();
  options.withholdFrames = true;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  // Without this wait the silence below could just mean that the sender has not yet read the name.
  ASSERT_TRUE(sender->waitForApplicationNames(1, 5s));
  EXPECT_TRUE(client.readFor(300ms).empty());
  EXPECT_FALSE(client.eof());
  EXPECT_EQ(sender->connections()[0].framesSent, 0U);
}

struct ReplyCase {
  std::string name;
  ReplyMode mode;
  std::string expectedReply;  // from an extension client, stamps 11111111 (extension) / 22222222 (plug-in)
  // Whether the sender ends the connection itself after its answer; it also picks how long the
  // test listens for stray bytes.
  bool closes;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyFault : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyFault, AnswersAsToldAndSendsNoFrames) {
  auto options = quietOptions();
  options.reply = GetParam().mode;
  // Cuts the reply to its first 10 characters, "KQDR_02.01", in the two short modes; the modes
  // with a whole reply are not affected.
  options.shortReplyLength = 10;
  // Fixed stamps keep the expected replies independent of today's date, and two different ones
  // reveal a swap: the client here authenticates as an extension, so 22222222 in its reply is the
  // other kind's stamp.
  options.dateStamp = [](ClientKind kind) { return kind == ClientKind::plugIn ? "22222222" : "11111111"; };
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.send(framelink::authenticationMessage(framelink::kExtensionDriverVersion, "20240101")));
  const auto& expected = GetParam().expectedReply;
  if (!expected.empty()) {
    EXPECT_EQ(client.read(expected.size()), bytesOf(expected));
  }
  // A client that rejects the reply sends no application name, and the
  // sender sends nothing without one.
  EXPECT_TRUE(client.readFor(GetParam().closes ? 2000ms : 300ms).empty());
  EXPECT_EQ(client.eof(), GetParam().closes);
  ASSERT_TRUE(sender->waitForConnections(1, 5s));
  EXPECT_EQ(sender->connections()[0].reply, expected);
}

INSTANTIATE_TEST_SUITE_P(
    ReferenceSender, ReplyFault,
    ::testing::Values(ReplyCase{"WrongStamp", ReplyMode::wrongStamp, "KQDR_02.01.00.00_00000000", false},
                      ReplyCase{"SwappedTimeZone", ReplyMode::swappedTimeZone, "KQDR_02.01.00.00_22222222", false},
                      ReplyCase{"ShortKeepOpen", ReplyMode::shortKeepOpen, "KQDR_02.01", false},
                      ReplyCase{"ShortThenClose", ReplyMode::shortThenClose, "KQDR_02.01", true},
                      ReplyCase{"NoReply", ReplyMode::none, "", false}),
    [](const auto& info) { return info.param.name; });

TEST(ReferenceSenderFault, WrongStampIsRejectedByBothClientChecks) {
  auto options = quietOptions();
  options.reply = ReplyMode::wrongStamp;
  auto sender = startSender(options);
  TestClient extension;
  TestClient plugIn;
  const auto e = extension.authenticate(framelink::kExtensionDriverVersion);
  const auto p = plugIn.authenticate(framelink::kPlugInDriverVersion);
  ASSERT_TRUE(e && p);
  // The extension's check takes the local date and the plug-in's the UTC date. A reply of the
  // right form but with a false stamp has to fail both.
  EXPECT_FALSE(framelink::extensionAcceptsVersionReply(*e, localDateStamp()));
  EXPECT_FALSE(framelink::plugInAcceptsVersionReply(*p, utcDateStamp()));
}

TEST(ReferenceSenderFault, CorrectRepliesAreAcceptedByBothClientChecks) {
  // Counterpart of the test above: with the default reply both checks pass, so the refusal there
  // is down to the reply mode.
  auto sender = startSender(quietOptions());
  TestClient extension;
  TestClient plugIn;
  const auto e = extension.authenticate(framelink::kExtensionDriverVersion);
  const auto p = plugIn.authenticate(framelink::kPlugInDriverVersion);
  ASSERT_TRUE(e && p);
  EXPECT_TRUE(framelink::extensionAcceptsVersionReply(*e, localDateStamp()));
  EXPECT_TRUE(framelink::plugInAcceptsVersionReply(*p, utcDateStamp()));
}

}  // namespace
}  // namespace velmo::sender::test
