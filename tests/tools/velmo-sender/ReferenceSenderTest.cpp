/*
 * Runs the sender and talks to it over loopback TCP as its clients do: authenticate, send an
 * application name, then read frames. A typical test sets options, starts a sender, connects
 * TestClients, and checks the bytes they receive against the records the sender keeps of its
 * connections. Those records are filled in while the sender serves its clients, so a test waits
 * for the sender to reach a known state, or stops it, before relying on them.
 */
#include "tools/velmo-sender/ReferenceSender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "tests/support/InheritedSockets.h"
#include "tests/tools/velmo-sender/Convert.h"
#include "tests/tools/velmo-sender/SenderTestSupport.h"
#include "tools/camera-client/FrameStamp.h"

namespace velmo::sender::test {
namespace {

// Gives each client kind a stamp of its own, none of them a possible date, so a reply shows which
// kind the sender took its client for.
SenderOptions withStamps() {
  auto options = quietOptions();
  options.dateStamp = [](ClientKind kind) -> std::string {
    switch (kind) {
      case ClientKind::extension:
        return "11112233";
      case ClientKind::plugIn:
        return "44445566";
      case ClientKind::unknown:
        break;
    }
    return "77778899";
  };
  return options;
}

TEST(ReferenceSender, AnswersEachClientKindWithItsStamp) {
  auto sender = startSender(withStamps());
  TestClient extension;
  TestClient plugIn;
  TestClient unknown;
  const auto e = extension.authenticate(framelink::kExtensionDriverVersion);
  const auto p = plugIn.authenticate(framelink::kPlugInDriverVersion);
  const auto u = unknown.authenticate("09.09.09.09");
  ASSERT_TRUE(e && p && u);
  // A reply is 25 characters: "KQDR_" (5), the client's own version echoed back (11), an
  // underscore and the stamp (8).
  EXPECT_EQ(textOf(*e), "KQDR_02.01.00.00_11112233");
  EXPECT_EQ(textOf(*p), "KQDR_01.05.00.00_44445566");
  EXPECT_EQ(textOf(*u), "KQDR_09.09.09.09_77778899");
  EXPECT_TRUE(framelink::extensionAcceptsVersionReply(*e, "11112233"));
  EXPECT_TRUE(framelink::plugInAcceptsVersionReply(*p, "44445566"));
  // The extension's reply differs from what the plug-in expects in both version and stamp, so the
  // plug-in's check must turn it down.
  EXPECT_FALSE(framelink::plugInAcceptsVersionReply(*e, "44445566"));

  ASSERT_TRUE(sender->waitForConnections(3, 5s));
  const auto records = sender->connections();
  // Keying by driver version keeps the checks independent of the order of the records.
  std::map<std::string, ClientKind> kinds;
  for (const auto& r : records) kinds[r.driverVersion] = r.kind;
  EXPECT_EQ(kinds["02.01.00.00"], ClientKind::extension);
  EXPECT_EQ(kinds["01.05.00.00"], ClientKind::plugIn);
  EXPECT_EQ(kinds["09.09.09.09"], ClientKind::unknown);
  for (const auto& r : records) {
    EXPECT_EQ(r.authentication.size(), 25U);
    EXPECT_EQ(r.clientStamp, "20240101");
  }
}

// A program the sender's host starts must not keep a client's connection (or
// the port) open after the sender lets go of it.
TEST(ReferenceSender, ItsSocketsAreNotHandedToProgramsItsHostStarts) {
  auto sender = startSender(quietOptions());
  TestClient client;
  ASSERT_TRUE(client.authenticate(framelink::kExtensionDriverVersion));
  // The wait makes sure the accepted socket exists, so the check covers it as well as the
  // listening one.
  ASSERT_TRUE(sender->waitForConnections(1, 5s));
  EXPECT_EQ(velmo::test::socketsInheritedByChildren(), std::vector<std::string>{});
}

std::string dateIn(bool utc, std::time_t when) {
  std::tm date{};
  if (utc) {
    gmtime_r(&when, &date);
  } else {
    localtime_r(&when, &date);
  }
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &date);
  return text;
}

TEST(ReferenceSender, DefaultStampsAreLocalTimeForTheExtensionAndUtcForThePlugIn) {
  // A time zone in which the local date differs from the UTC date right now.
  const char* previous = std::getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned. Afterwards the old pointer
  // only tells whether TZ was set at all.
  const std::string saved = previous != nullptr ? previous : "";
  std::tm utcNow{};
  const std::time_t now = std::time(nullptr);
  gmtime_r(&now, &utcNow);
  // POSIX zone strings count the offset westwards, so "AHEAD-13" is thirteen hours ahead of UTC.
  // From 12:00 UTC on, that is 01:00 the next day or later. Before noon the zone behind is used:
  // 11:00 UTC is 22:00 the day before.
  setenv("TZ", utcNow.tm_hour >= 12 ? "AHEAD-13" : "BEHIND+13", 1);
  // localtime_r need not reread TZ by itself, so tzset puts the new zone into effect.
  tzset();

  {
    // The inner scope ends the sender before TZ is put back, so no reply is dated in the restored
    // zone.
    auto sender = startSender(quietOptions());
    TestClient extension;
    TestClient plugIn;
    TestClient unknown;
    const auto e = extension.authenticate(framelink::kExtensionDriverVersion);
    const auto p = plugIn.authenticate(framelink::kPlugInDriverVersion);
    const auto u = unknown.authenticate("00.00.00.99");
    ASSERT_TRUE(e && p && u);
    const std::time_t after = std::time(nullptr);
    // The stamp starts at index 17, after the prefix, the version and the underscore.
    EXPECT_EQ(textOf(*e).substr(17), dateIn(false, after));
    EXPECT_EQ(textOf(*p).substr(17), dateIn(true, after));
    EXPECT_EQ(textOf(*u).substr(17), dateIn(false, after));
    // Shows that the zone really set the two dates apart. With equal dates the checks above could
    // not tell local time from UTC.
    EXPECT_NE(textOf(*e).substr(17), textOf(*p).substr(17));
  }

  if (previous != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ReferenceSender, RecordsTheApplicationName) {
  auto sender = startSender(quietOptions());
  TestClient extension;
  ASSERT_TRUE(extension.handshake(framelink::kExtensionDriverVersion, "KQAppName_Other"));
  // Waiting for the first name before the second client connects fixes the order of the records,
  // which are read by index below.
  ASSERT_TRUE(sender->waitForApplicationNames(1, 5s));
  TestClient plugIn;
  ASSERT_TRUE(plugIn.handshake(framelink::kPlugInDriverVersion, "KQAppName_(null)"));
  ASSERT_TRUE(sender->waitForApplicationNames(2, 5s));
  const auto records = sender->connections();
  ASSERT_EQ(records.size(), 2U);
  // The length is four bytes, least significant first, and counts no terminator: "KQAppName_Other"
  // has 15 characters, 0x0F, and "KQAppName_(null)" has 16, 0x10.
  EXPECT_EQ(records[0].applicationNameLength, (Bytes{0x0F, 0, 0, 0}));
  EXPECT_EQ(records[0].applicationName, "KQAppName_Other");
  EXPECT_EQ(records[1].applicationNameLength, (Bytes{0x10, 0, 0, 0}));
  EXPECT_EQ(records[1].applicationName, "KQAppName_(null)");
}

TEST(ReferenceSender, StreamsStampedPatternFrames) {
  auto options = quietOptions();
  // Zero means unpaced, so frames come as fast as the client takes them.
  options.framesPerSecond = 0;
  auto sender = startSender(options);
  TestClient client;
  // Read before the handshake, so it is a lower bound for each send time. Both ends use the same
  // monotonic clock, which makes the values comparable.
  const std::uint64_t before = camera::FrameStamp::monotonicNanos();
  ASSERT_TRUE(client.handshake());
  std::vector<Bytes> payloads;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto frame = client.readFrame();
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->header, kFrameHeader);
    ASSERT_EQ(frame->payload.size(), framelink::kFrameBytes);
    const auto stamp = camera::FrameStamp::decode2vuy(frame->payload);
    ASSERT_TRUE(stamp) << i;
    EXPECT_EQ(stamp->frameCounter, i);
    EXPECT_GE(stamp->sendTimeNanos, before);
    EXPECT_LE(stamp->sendTimeNanos, camera::FrameStamp::monotonicNanos());
    const auto fromBgra = camera::FrameStamp::decodeBgra(toBgra(frame->payload));
    ASSERT_TRUE(fromBgra) << i;
    EXPECT_EQ(*fromBgra, *stamp);
    payloads.push_back(std::move(frame->payload));
  }
  // The pattern moves below the stamp rows.
  const std::size_t reserved = 2560 * camera::FrameStamp::kReservedRows;
  // Stamps differ from frame to frame anyway, so only the rows below the reserved ones can show
  // that the picture moved.
  EXPECT_FALSE(std::equal(payloads[0].begin() + reserved, payloads[0].end(), payloads[1].begin() + reserved));
  ASSERT_TRUE(sender->waitForFramesSent(3, 5s));
  EXPECT_GE(sender->totalFramesSent(), 3U);
}

TEST(ReferenceSender, ServesManyClientsAtOnce) {
  auto options = quietOptions();
  options.framesPerSecond = 120;
  auto sender = startSender(options);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(
        clients.back()->handshake(i % 2 == 0 ? framelink::kExtensionDriverVersion : framelink::kPlugInDriverVersion));
  }
  // Each connection counts its own frames from 0. Although the clients joined one after another,
  // each must see 0, 1, 2 with none skipped.
  for (int round = 0; round < 3; ++round) {
    for (auto& client : clients) {
      const auto frame = client->readFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(camera::FrameStamp::decode2vuy(frame->payload)->frameCounter, static_cast<std::uint32_t>(round));
    }
  }
  EXPECT_EQ(sender->openConnections(), 8U);
}

TEST(ReferenceSender, SendsExactlyTheGivenPayloads) {
  auto options = quietOptions();
  Bytes small(100);
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<std::uint8_t>(i);
  Bytes frame(framelink::kFrameBytes);
  // Since 7 is odd, the bytes run through all 256 values before repeating, so a shift by anything
  // but a multiple of 256 would show.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
  options.payloads = std::vector<Bytes>{small, frame, Bytes{9, 8, 7}};
  options.framesPerSecond = 0;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  auto a = client.readFrame();
  auto b = client.readFrame();
  ASSERT_TRUE(a && b);
  // The header is the type byte 2 and a four-byte length, least significant byte first. The length
  // follows the payload, even when that is no whole frame.
  EXPECT_EQ(a->header, (Bytes{2, 100, 0, 0, 0}));
  EXPECT_EQ(a->payload, small);
  EXPECT_EQ(b->header, kFrameHeader);
  EXPECT_EQ(b->payload, frame);
  EXPECT_EQ(client.read(8), (Bytes{2, 3, 0, 0, 0, 9, 8, 7}));
  // Once the list is used up the connection stays open and silent. The end-of-stream check tells
  // this apart from a closed one.
  EXPECT_TRUE(client.readFor(200ms).empty());
  EXPECT_FALSE(client.eof());
}

TEST(ReferenceSender, TestActionsReachEveryConnection) {
  auto options = quietOptions();
  // With frames held back, the bytes of the test actions are the only ones the clients receive, so
  // they can be compared exactly.
  options.startPaused = true;
  auto sender = startSender(options);
  TestClient one;
  TestClient two;
  ASSERT_TRUE(one.handshake());
  ASSERT_TRUE(two.handshake(framelink::kPlugInDriverVersion, "KQAppName_Zoom"));
  // Both connections must be through their handshake before the actions below go out, so that both
  // receive them.
  ASSERT_TRUE(sender->waitForApplicationNames(2, 5s));
  EXPECT_TRUE(sender->paused());
  EXPECT_TRUE(one.readFor(100ms).empty());

  sender->sendErrorReport(1005);
  sender->sendCommand(3);
  sender->sendCommand(1);
  sender->sendRaw({7, 1, 2, 3, 4});
  // Four messages of five bytes each. The first carries 1005 as 0x03 0xED, most significant byte
  // first, unlike the frame length. Commands 3 and 1 have their number in the third byte, and the
  // raw bytes arrive unchanged.
  const Bytes expected = {1, 0, 2, 0x03, 0xED, 1, 0, 3, 0, 0, 1, 0, 1, 0, 0, 7, 1, 2, 3, 4};
  EXPECT_EQ(one.read(expected.size()), expected);
  EXPECT_EQ(two.read(expected.size()), expected);
  EXPECT_TRUE(one.readFor(100ms).empty());

  sender->resumeFrames();
  auto frame = one.readFrame();
  ASSERT_TRUE(frame);
  // Frames withheld during the pause are not counted, so the first one sent is number 0.
  EXPECT_EQ(camera::FrameStamp::decode2vuy(frame->payload)->frameCounter, 0U);
  ASSERT_TRUE(two.readFrame());

  sender->closeAll();
  EXPECT_TRUE(one.waitForEof());
  EXPECT_TRUE(two.waitForEof());
  ASSERT_TRUE(sender->waitForClosed(2, 5s));
  EXPECT_EQ(sender->openConnections(), 0U);
}

TEST(ReferenceSender, StartFailsWhenThePortIsTaken) {
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // earlier tests may have left connections in TIME_WAIT
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(framelink::kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Binding alone is not enough: on Linux two sockets with SO_REUSEADDR may share a port as long
  // as neither listens.
  ASSERT_EQ(::listen(blocker, 1), 0);
  ReferenceSender sender(quietOptions());
  std::string error;
  EXPECT_FALSE(sender.start(&error));
  EXPECT_NE(error.find("127.0.0.1:8001"), std::string::npos) << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  ::close(blocker);
}

TEST(ReferenceSender, ConnectionsAreRefusedUntilStartedAndAfterStop) {
  {
    // Constructing a sender opens no port; only start does.
    ReferenceSender sender(quietOptions());
    TestClient client;
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(client.connectError(), ECONNREFUSED);
  }
  ReferenceSender sender(quietOptions());
  ASSERT_TRUE(sender.start());
  {
    TestClient client;
    EXPECT_TRUE(client.connected());
  }
  sender.stop();
  TestClient client;
  EXPECT_FALSE(client.connected());
}

TEST(ReferenceSender, StopsPromptlyWithAClientThatDoesNotRead) {
  auto options = quietOptions();
  // Unpaced frames to a client that never reads soon fill the socket buffers on both sides.
  options.framesPerSecond = 0;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  // The socket buffers fill up and a write stays in flight.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  sender->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(client.waitForEof());
  // No wait is needed here: the record is already marked closed when stop returns.
  EXPECT_TRUE(sender->connections()[0].closed);
}

// The clients come one after another, so their records can be read by index: 0 is halfFrame, 1
// early, 2 garbage, 3 silent and 4 good.
TEST(ReferenceSender, SurvivesClientsThatMisbehave) {
  auto options = quietOptions();
  options.framesPerSecond = 0;
  auto sender = startSender(options);
  {
    TestClient halfFrame;  // disconnects in the middle of a frame, with a reset
    ASSERT_TRUE(halfFrame.handshake());
    // Having part of a frame in hand proves that the sender had begun to write it when the reset
    // comes.
    ASSERT_TRUE(halfFrame.read(1000));
    halfFrame.abort();
  }
  {
    TestClient early;  // three bytes of authentication, then gone
    ASSERT_TRUE(early.send("KQD"));
    early.close();
  }
  {
    TestClient garbage;  // 25 bytes of garbage: answered as an unknown client
    ASSERT_TRUE(garbage.send(Bytes(25, 0xFF)));
    const auto reply = garbage.read(25);
    ASSERT_TRUE(reply);
    EXPECT_EQ(textOf(*reply).substr(0, 17), "KQDR_00.00.00.00_");
    ASSERT_TRUE(garbage.sendName("x"));
    ASSERT_TRUE(garbage.send(Bytes(10000, 0x55)));  // and keeps talking
    ASSERT_TRUE(garbage.readFrame());
  }
  {
    TestClient silent;  // connects and says nothing, then leaves
  }
  ASSERT_TRUE(sender->waitForClosed(4, 5s));
  TestClient good;
  ASSERT_TRUE(good.handshake());
  ASSERT_TRUE(good.readFrame());
  const auto records = sender->connections();
  ASSERT_GE(records.size(), 5U);
  EXPECT_EQ(records[1].authentication, bytesOf("KQD"));
  EXPECT_EQ(records[2].kind, ClientKind::unknown);
  EXPECT_EQ(records[2].applicationName, "x");
  // The bytes sent after the name must all be read and counted, while the client still gets its
  // frames.
  EXPECT_TRUE(sender->waitFor([](const auto& r) { return r[2].unexpectedBytesReceived == 10000; }, 5s));
}

TEST(ReferenceSender, RefusesAnOverlongApplicationName) {
  auto sender = startSender(quietOptions());
  TestClient client;
  ASSERT_TRUE(client.authenticate(framelink::kExtensionDriverVersion));
  // Least significant byte first: 0x13 * 256 + 0x88 = 4864 + 136 = 5000. No name follows, so the
  // sender must refuse on the length alone.
  ASSERT_TRUE(client.send(Bytes{0x88, 0x13, 0, 0}));  // 5000
  EXPECT_TRUE(client.waitForEof());
  ASSERT_TRUE(sender->waitForClosed(1, 5s));
  const auto record = sender->connections()[0];
  EXPECT_NE(record.closeReason.find("5000 exceeds"), std::string::npos) << record.closeReason;
  EXPECT_EQ(record.applicationNameLength, (Bytes{0x88, 0x13, 0, 0}));
  EXPECT_FALSE(record.applicationName);
}

class FileSource : public ::testing::Test {
 protected:
  // TearDown also runs when a failed ASSERT leaves the test early, so the file does not stay
  // behind.
  void TearDown() override { std::remove(path_.c_str()); }
  // The process ID keeps test processes running side by side from sharing a file.
  std::string path_ = "/tmp/velmo-sender-file-test-" + std::to_string(::getpid());
};

TEST_F(FileSource, RawFramesLoopInOrder) {
  {
    // The scope closes the stream, so the whole file is written out before the sender opens it.
    std::ofstream out(path_, std::ios::binary);
    out << std::string(framelink::kFrameBytes, '\x41') << std::string(framelink::kFrameBytes, '\x42');
  }
  auto options = quietOptions();
  options.framePath = path_;
  options.framesPerSecond = 0;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  // Two frames in the file and four reads take the loop round once. Comparing whole payloads also
  // shows that file frames go out unstamped unless asked.
  for (std::uint8_t expected : {0x41, 0x42, 0x41, 0x42}) {
    const auto frame = client.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, Bytes(framelink::kFrameBytes, expected));
  }
}

TEST_F(FileSource, StampedFileFramesKeepTheirPicture) {
  {
    std::ofstream out(path_, std::ios::binary);
    // The file is planar: 1280 * 720 luma bytes, then two half-width chroma planes that together
    // take as many again. The sender has to interleave them.
    out << "YUV4MPEG2 W1280 H720 F60:1 C422\nFRAME\n"
        << std::string(1280 * 720, '\x70') << std::string(1280 * 720, '\x80');
  }
  auto options = quietOptions();
  options.framePath = path_;
  options.stampFrames = true;
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  const auto frame = client.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(camera::FrameStamp::decode2vuy(frame->payload)->frameCounter, 0U);
  const std::size_t stampBytes = 2560 * camera::FrameStamp::kStampRows;
  // The first two pixels below the stamp, as chroma, luma, chroma, luma: 0x80 from the chroma
  // planes, 0x70 from the luma plane.
  EXPECT_EQ(Bytes(frame->payload.begin() + stampBytes, frame->payload.begin() + stampBytes + 4),
            (Bytes{0x80, 0x70, 0x80, 0x70}));
}

TEST_F(FileSource, UnusableFilesFailTheStart) {
  {
    std::ofstream out(path_, std::ios::binary);
    // The header alone is enough to refuse the file: 4:4:4 does not have the 4:2:2 layout of the
    // frames sent.
    out << "YUV4MPEG2 W1280 H720 C444\n";
  }
  auto options = quietOptions();
  options.framePath = path_;
  ReferenceSender sender(options);
  std::string error;
  EXPECT_FALSE(sender.start(&error));
  EXPECT_NE(error.find("C444"), std::string::npos) << error;
  TestClient client;
  // A start that fails over its file must leave nothing listening on the port.
  EXPECT_FALSE(client.connected());
}

}  // namespace
}  // namespace velmo::sender::test
