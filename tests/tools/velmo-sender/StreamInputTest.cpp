// The sender reading frames from a pipe (--file -): what clients receive,
// byte for byte, and how the input's end is reported.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/velmo-sender/SenderTestSupport.h"
#include "tools/camera-client/FrameFile.h"
#include "tools/camera-client/FrameStamp.h"

namespace velmo::sender::test {
namespace {

constexpr std::size_t kFrame = camera::FrameFile::kFrameBytes;
constexpr std::size_t kLuma = static_cast<std::size_t>(camera::FrameFile::kWidth) * camera::FrameFile::kHeight;

// A frame whose bytes all differ from their neighbours', so that a shifted
// or mixed-up frame shows.
Bytes rawFrame(int seed) {
  Bytes frame(kFrame);
  // i * 7 repeats every 256 bytes; the slow i / 4093 term breaks that period, so a shift by a
  // multiple of 256 shows too. The seed moves each byte by 31 between successive frames.
  for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 4093 + seed * 31);
  return frame;
}

// Y, Cb and Cr planes of one picture with `chromaRows` rows of chroma.
Bytes planes(std::size_t chromaRows, int seed) {
  Bytes p(kLuma + 2 * (camera::FrameFile::kWidth / 2) * chromaRows);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13 + i / 1021 + seed * 17);
  return p;
}

Bytes packed(const camera::FrameFile::Y4mFormat& format, const Bytes& p) {
  Bytes out(kFrame);
  camera::FrameFile::convertY4m(format, p.data(), out.data());
  return out;
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }
void append(Bytes& to, std::string_view more) { to.insert(to.end(), more.begin(), more.end()); }

// A pipe whose read end the sender reads as its standard input.
struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (read >= 0) ::close(read);
  }
  // Called by the feeding thread as well as by the destructor; the -1 keeps the descriptor from
  // being closed twice.
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Writes everything on a thread (the sender reads only a few frames ahead), then closes.
  std::thread feed(Bytes bytes) {
    // The thread owns the bytes but uses this Pipe through `this`, so it must be joined before the
    // Pipe is destroyed, and `write` is left to it until then.
    return std::thread([this, bytes = std::move(bytes)] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(write, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      closeWrite();
    });
  }
  int read = -1;
  int write = -1;
};

SenderOptions streamOptions(const Pipe& pipe, double rate = 120) {
  auto options = quietOptions();
  options.framePath = "-";
  // Only the number is handed over, so the Pipe has to stay alive while the sender reads from it.
  options.frameInputFd = pipe.read;
  options.framesPerSecond = rate;
  return options;
}

// Every frame a client receives until the sender closes.
std::vector<Bytes> framesUntilClose(TestClient& client) {
  std::vector<Bytes> frames;
  while (auto frame = client.readFrame()) {
    EXPECT_EQ(frame->header, kFrameHeader);
    frames.push_back(std::move(frame->payload));
  }
  return frames;
}

struct Case {
  std::string name;
  Bytes input;
  std::vector<Bytes> expected;  // the frames a client receives, in order
  // Whether the end counts as a failure. Input that stops exactly after a frame, with at least one
  // delivered, is a normal end; a partial frame, a bad header or no frame at all is a failure.
  bool failed;
  std::string message;  // part of the end's message
};

std::vector<Case> cases() {
  std::vector<Case> all;
  const camera::FrameFile::Y4mFormat c422{"422", true, kLuma * 2};
  const camera::FrameFile::Y4mFormat c420{"420", false, kLuma * 3 / 2};
  {
    Case c{"raw whole frames", {}, {rawFrame(1), rawFrame(2), rawFrame(3)}, false, "ended after 3 frames"};
    for (const auto& f : c.expected) append(c.input, f);
    all.push_back(c);
  }
  {
    // A raw frame that happens to start like nothing special, then a cut one.
    Case c{"raw frame cut in the middle",
           {},
           {rawFrame(4)},
           true,
           "ended in the middle of frame 2: 1000 of 1843200 bytes (after 1 whole frames)"};
    append(c.input, rawFrame(4));
    const auto next = rawFrame(5);
    append(c.input, Bytes(next.begin(), next.begin() + 1000));
    all.push_back(c);
  }
  {
    Case c{
        "raw input shorter than a frame", bytesOf("short"), {}, true, "ended in the middle of frame 1: 5 of 1843200"};
    all.push_back(c);
  }
  all.push_back({"empty input", {}, {}, true, "standard input ended before its first frame"});
  {
    const auto a = planes(camera::FrameFile::kHeight, 1);
    const auto b = planes(camera::FrameFile::kHeight, 2);
    Case c{"Y4M C422 with FRAME headers",
           bytesOf("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C422\nFRAME\n"),
           {packed(c422, a), packed(c422, b)},
           false,
           "ended after 2 frames"};
    append(c.input, a);
    append(c.input, "FRAME Ixyz\n");
    append(c.input, b);
    all.push_back(c);
  }
  {
    const auto a = planes(camera::FrameFile::kHeight / 2, 3);
    Case c{"Y4M C420, upsampled",
           bytesOf("YUV4MPEG2 W1280 H720 F25:1 C420jpeg\nFRAME\n"),
           {packed(c420, a)},
           false,
           "ended after 1 frames"};
    append(c.input, a);
    all.push_back(c);
  }
  {
    const auto a = planes(camera::FrameFile::kHeight, 4);
    Case c{"Y4M frame cut in the middle",
           bytesOf("YUV4MPEG2 W1280 H720 C422\nFRAME\n"),
           {packed(c422, a)},
           true,
           "Y4M input on standard input ended in the middle of frame 2: 7 of 1843200 bytes"};
    append(c.input, a);
    append(c.input, "FRAME\n1234567");
    all.push_back(c);
  }
  {
    const auto a = planes(camera::FrameFile::kHeight, 5);
    Case c{"Y4M cut in a frame header",
           bytesOf("YUV4MPEG2 W1280 H720 C422\nFRAME\n"),
           {packed(c422, a)},
           true,
           "ended in the header of frame 2"};
    append(c.input, a);
    append(c.input, "FRA");
    all.push_back(c);
  }
  {
    Case c{"Y4M of another size",
           bytesOf("YUV4MPEG2 W640 H480 F30:1 C422\nFRAME\n"),
           {},
           true,
           "Y4M input on standard input is 640x480; only 1280x720 is supported"};
    append(c.input, Bytes(1000, 0x80));  // less than a pipe holds: nothing reads it
    all.push_back(c);
  }
  all.push_back({"Y4M 4:4:4", bytesOf("YUV4MPEG2 W1280 H720 C444\nFRAME\n"), {}, true, "has colour space C444"});
  all.push_back({"Y4M header never ends", bytesOf("YUV4MPEG2 W1280 H720"), {}, true, "has no complete header line"});
  all.push_back(
      {"Y4M without frames", bytesOf("YUV4MPEG2 W1280 H720 C422\n"), {}, true, "ended before its first frame"});
  all.push_back({"Y4M with something else than FRAME",
                 bytesOf("YUV4MPEG2 W1280 H720 C422\nFRAMF\n"),
                 {},
                 true,
                 "expected FRAME at frame 1"});
  return all;
}

TEST(StreamInput, EachInputReachesTheClientAndEndsAsItShould) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    auto sender = startSender(streamOptions(pipe));
    TestClient client;
    ASSERT_TRUE(client.handshake());
    // handshake() returns as soon as the name is sent. Without this wait the first frames could go
    // out before the client is ready for them.
    ASSERT_TRUE(sender->waitForApplicationNames(1, 5s));
    auto feeder = pipe.feed(c.input);

    const auto frames = framesUntilClose(client);
    EXPECT_TRUE(client.eof()) << "the sender did not close the connection";
    ASSERT_EQ(frames.size(), c.expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == c.expected[i]) << "frame " << i + 1;
    // inputEnd() holds nothing until the end is recorded, so it is read only after this wait has
    // succeeded.
    ASSERT_TRUE(sender->waitForInputEnd(5s));
    const auto end = sender->inputEnd();
    EXPECT_EQ(end->failed, c.failed);
    EXPECT_NE(end->message.find(c.message), std::string::npos) << end->message;
    // Only whole frames count: the input cut after 1000 bytes of its second frame reports 1.
    EXPECT_EQ(end->frames, c.expected.size());
    ASSERT_TRUE(sender->waitForClosed(1, 5s));
    // Connections are numbered from 1 in this sender, and the reason tells a client lost to bad
    // input from one that saw a normal end.
    EXPECT_NE(sender->connection(1)->closeReason.find(c.failed ? "the input failed" : "the input ended"),
              std::string::npos)
        << sender->connection(1)->closeReason;
    feeder.join();
  }
}

TEST(StreamInput, EveryClientGetsTheSameFrames) {
  Pipe pipe;
  auto options = streamOptions(pipe);
  options.stampFrames = true;  // stamped per connection, but the picture is shared
  auto sender = startSender(options);
  TestClient first;
  TestClient second(framelink::kPort);
  ASSERT_TRUE(first.handshake());
  ASSERT_TRUE(second.handshake(framelink::kPlugInDriverVersion, "KQAppName_Second"));
  ASSERT_TRUE(sender->waitForApplicationNames(2, 5s));
  Bytes input;
  for (int i = 0; i < 3; ++i) append(input, rawFrame(10 + i));
  auto feeder = pipe.feed(input);

  const auto a = framesUntilClose(first);
  const auto b = framesUntilClose(second);
  ASSERT_EQ(a.size(), 3U);
  ASSERT_EQ(b.size(), 3U);
  const std::size_t stampBytes = camera::FrameStamp::kReservedRows * 2 * camera::FrameFile::kWidth;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto expected = rawFrame(10 + static_cast<int>(i));
    // Below the stamp rows, every byte as read.
    EXPECT_TRUE(std::equal(a[i].begin() + static_cast<std::ptrdiff_t>(stampBytes), a[i].end(),
                           expected.begin() + static_cast<std::ptrdiff_t>(stampBytes)))
        << "frame " << i;
    EXPECT_TRUE(std::equal(b[i].begin() + static_cast<std::ptrdiff_t>(stampBytes), b[i].end(),
                           expected.begin() + static_cast<std::ptrdiff_t>(stampBytes)))
        << "frame " << i;
  }
  feeder.join();
}

// The stream's pace takes the same timing faults as the pattern's: frames
// leave in bursts and with jitter, and none is lost or reordered for it.
TEST(StreamInput, JitterAndBurstsKeepEveryFrameInOrder) {
  constexpr std::size_t kBurst = 3;
  constexpr std::size_t kFrames = 5 * kBurst;
  constexpr double kRate = 15;
  constexpr double kPeriod = 1000.0 / kRate;
  constexpr double kJitter = 5;
  Pipe pipe;
  auto options = streamOptions(pipe, kRate);
  options.burstFrames = kBurst;
  options.jitterMilliseconds = kJitter;
  options.stampFrames = true;
  const std::uint64_t beforeStart = camera::FrameStamp::monotonicNanos();  // the pace begins with the sender
  auto sender = startSender(options);
  TestClient client;
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(sender->waitForApplicationNames(1, 5s));
  Bytes input;
  for (std::size_t i = 0; i < kFrames; ++i) append(input, rawFrame(40 + static_cast<int>(i)));
  auto feeder = pipe.feed(input);

  const auto frames = framesUntilClose(client);
  feeder.join();
  ASSERT_EQ(frames.size(), kFrames);
  const std::size_t stampBytes = camera::FrameStamp::kReservedRows * 2 * camera::FrameFile::kWidth;
  std::vector<double> sentAt;  // milliseconds after the sender started
  for (std::size_t i = 0; i < kFrames; ++i) {
    const auto expected = rawFrame(40 + static_cast<int>(i));
    EXPECT_TRUE(std::equal(frames[i].begin() + static_cast<std::ptrdiff_t>(stampBytes), frames[i].end(),
                           expected.begin() + static_cast<std::ptrdiff_t>(stampBytes)))
        << "frame " << i;
    const auto stamp = camera::FrameStamp::decode2vuy(frames[i]);
    ASSERT_TRUE(stamp) << i;
    EXPECT_EQ(stamp->frameCounter, i);
    sentAt.push_back((static_cast<double>(stamp->sendTimeNanos) - static_cast<double>(beforeStart)) / 1e6);
  }
  std::vector<double> spans;
  for (std::size_t g = 0; g < kFrames / kBurst; ++g) {
    // No group before its time, give or take the jitter; lateness only adds.
    EXPECT_GE(sentAt[g * kBurst], static_cast<double>(g * kBurst) * kPeriod - kJitter - 0.5) << "group " << g;
    spans.push_back(sentAt[g * kBurst + kBurst - 1] - sentAt[g * kBurst]);
  }
  // A steady sender's three frames span two periods; a group's go back to
  // back (the first group's wait for the input to be read).
  std::sort(spans.begin(), spans.end());
  EXPECT_LT(spans[spans.size() / 2], kPeriod) << "the frames of a group did not leave together";
}

TEST(StreamInput, AClientThatReadsNothingHoldsNoOneElseBack) {
  Pipe pipe;
  // At 30 frames a second the 12 frames take about 0.4 seconds, well inside the 5-second
  // time-outs.
  auto sender = startSender(streamOptions(pipe, 30));
  TestClient stuck;
  TestClient reader;
  ASSERT_TRUE(stuck.handshake());
  ASSERT_TRUE(reader.handshake());
  ASSERT_TRUE(sender->waitForApplicationNames(2, 5s));
  // Far more than the socket buffers and the frames a connection holds.
  constexpr int kFrames = 12;
  // 12 frames are 22118400 bytes. `stuck` takes none of them off its socket, yet `reader` must get
  // every one, in order and unchanged.
  Bytes input;
  for (int i = 0; i < kFrames; ++i) append(input, rawFrame(20 + i));
  auto feeder = pipe.feed(input);

  const auto frames = framesUntilClose(reader);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(frames[static_cast<std::size_t>(i)] == rawFrame(20 + i)) << i;
  ASSERT_TRUE(sender->waitForInputEnd(5s));
  EXPECT_FALSE(sender->inputEnd()->failed);
  feeder.join();
  sender->stop();
  // Whatever was already queued for the stuck client comes first; waitForEof() discards it on the
  // way to the close.
  EXPECT_TRUE(stuck.waitForEof());
}

TEST(StreamInput, AClientArrivingAfterTheEndIsClosed) {
  Pipe pipe;
  auto sender = startSender(streamOptions(pipe));
  auto feeder = pipe.feed(rawFrame(1));
  // No client has connected yet, so this also shows that the input is read to its end without one.
  ASSERT_TRUE(sender->waitForInputEnd(5s));
  TestClient late;
  ASSERT_TRUE(late.connected());
  (void)late.handshake();  // the sender may close before it ends
  EXPECT_TRUE(late.waitForEof());
  ASSERT_TRUE(sender->waitForClosed(1, 5s));
  EXPECT_NE(sender->connection(1)->closeReason.find("the input had already ended"), std::string::npos);
  feeder.join();
}

TEST(StreamInput, StoppingWhileTheInputStaysOpenDoesNotWaitForIt) {
  Pipe pipe;
  auto sender = startSender(streamOptions(pipe));
  TestClient client;
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(sender->waitForApplicationNames(1, 5s));
  // Half a frame, and the writer keeps the pipe open: the reader waits in read().
  const auto half = rawFrame(1);
  // 4096 bytes fit into an empty pipe, so this write returns at once and leaves a frame of 1843200
  // bytes unfinished.
  ASSERT_EQ(::write(pipe.write, half.data(), 4096), 4096);
  sender->stop();
  // Being stopped is not an end of the input, so none is recorded; the client's connection is
  // closed all the same.
  EXPECT_FALSE(sender->inputEnd());
  EXPECT_TRUE(client.waitForEof());
}

}  // namespace
}  // namespace velmo::sender::test
