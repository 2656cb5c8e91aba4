// The velmo-sender program fed through its standard input: the frames a
// client receives, the exit status and the message on standard error; and
// a real ffmpeg pipe where ffmpeg is installed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/velmo-sender/TestClient.h"
#include "tools/camera-client/FrameFile.h"

// Runs the sender as a child process between a pipe and a real client connection. Each round
// starts the program on the pipe's read end and lets input flow only once a client has finished
// its handshake, so that the client is there for the first frame. Frames are then collected until
// the connection closes, and after that the process is reaped and its error text compared. The
// client connects to the one port framelink::kPort, so a round's program has to be gone before the
// next one starts.
extern char** environ;

namespace velmo::sender::test {
namespace {

constexpr std::size_t kFrame = camera::FrameFile::kFrameBytes;
// Type 2, then the payload length, low byte first: 0x001C2000 is 1,843,200, which is 1280 x 720
// pixels at two bytes each.
const Bytes kFrameHeader = {0x02, 0x00, 0x20, 0x1C, 0x00};

struct Fds {
  Fds() {
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both ends out of the spawned programs except where spawn() copies one to
    // 0, 1 or 2. A child that inherited the write end of its own input would never see that input
    // end.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Fds() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int read = -1;
  int write = -1;
};

// A program with the given descriptors as its standard input, output and error.
pid_t spawn(const std::vector<std::string>& arguments, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies do not carry the close-on-exec flag, so these three survive into the program while
  // the pipe's own descriptors close.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(result, 0) << arguments[0];
  return result == 0 ? pid : -1;
}

int exitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A program killed by a signal gives 128 plus the signal's number, as shells report it: SIGTERM,
  // 15, becomes 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads `fd` into *text until it holds `wanted` (true) or the time-out or the end passes.
bool readUntil(int fd, std::string* text, const std::string& wanted, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search covers all text gathered so far, so a phrase split over two reads is found, and one
  // that came with an earlier call's data returns at once.
  while (text->find(wanted) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    text->append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// velmo-sender reading `input` (a pipe's read end) with one client through
// its handshake; the client is connected once the sender says it streams to it.
class RunningSender {
 public:
  explicit RunningSender(int input) {
    pid_ = spawn({VELMO_SENDER_PROGRAM, "--file", "-", "--rate", "120", "--quiet"}, input, out_.write, err_.write);
    // From here the program holds the only write ends, so its exit ends the read in finish().
    out_.closeWrite();
    err_.closeWrite();
    // If a step fails, ready() stays false and client_ may still be null, so tests must check
    // ready() before they use client().
    if (!readUntil(out_.read, &log_, "listening on")) return;
    client_ = std::make_unique<TestClient>(framelink::kPort);
    ready_ = client_->connected() && client_->handshake() && readUntil(out_.read, &log_, "application name");
  }
  ~RunningSender() {
    // status_ is still negative when a failed assertion left the test before finish(). The program
    // must then be stopped and reaped, or it would keep the port from the next round.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGTERM);
      exitStatus(pid_);
    }
  }
  bool ready() const { return ready_; }
  const std::string& log() const { return log_; }
  // Waits for the program's end.
  int finish() {
    // Reads before waiting: a program blocked on a full error pipe would never exit.
    error_ = readAll(err_.read);
    status_ = exitStatus(pid_);
    return status_;
  }
  const std::string& error() const { return error_; }

  TestClient& client() { return *client_; }

 private:
  std::unique_ptr<TestClient> client_;
  Fds out_;
  Fds err_;
  pid_t pid_ = -1;
  bool ready_ = false;
  int status_ = -1;
  std::string log_;
  std::string error_;
};

std::vector<Bytes> framesUntilClose(TestClient& client) {
  std::vector<Bytes> frames;
  // A time-out ends the loop just as a close does, so callers check eof() or the frame count too.
  while (auto frame = client.readFrame(10s)) {
    EXPECT_EQ(frame->header, kFrameHeader);
    frames.push_back(std::move(frame->payload));
  }
  return frames;
}

Bytes rawFrame(int seed) {
  Bytes frame(kFrame);
  // i * 5 alone repeats every 256 bytes; i / 3001 shifts the pattern along the frame so that a
  // displaced block shows, and the seed sets frames apart, seeds 1 and 2 by 41 in each byte.
  for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<std::uint8_t>(i * 5 + i / 3001 + seed * 41);
  return frame;
}

TEST(SenderProgram, StandardInputEndsTheProgramWithItsStatus) {
  struct Case {
    std::string name;
    Bytes input;
    std::size_t frames;  // whole frames at the start of input, all received
    int status;
    std::string error;  // on standard error; empty: nothing there
  };
  Bytes two = rawFrame(1);
  const auto second = rawFrame(2);
  two.insert(two.end(), second.begin(), second.end());
  Bytes cut = two;
  cut.resize(2 * kFrame + 12345);
  const std::string wrongSize = "YUV4MPEG2 W1920 H1080 F30:1 C422\nFRAME\n";
  for (const auto& c : {Case{"two whole frames", two, 2, 0, ""},
                        Case{"a frame cut in the middle", cut, 2, 1,
                             "velmo-sender: standard input ended in the middle of frame 3: 12345 of 1843200 bytes"},
                        Case{"a Y4M picture of another size", Bytes(wrongSize.begin(), wrongSize.end()), 0, 1,
                             "velmo-sender: Y4M input on standard input is 1920x1080; only 1280x720 is supported"},
                        Case{"nothing", {}, 0, 1, "velmo-sender: standard input ended before its first frame"}}) {
    SCOPED_TRACE(c.name);
    Fds input;
    RunningSender sender(input.read);
    input.closeRead();
    ASSERT_TRUE(sender.ready()) << sender.log();
    // Two frames are 3,686,400 bytes, far more than a pipe holds by default, so the writing must
    // go on while this thread reads from the client. Closing the end afterwards is what tells the
    // program that its input is over.
    std::thread feeder([&] {
      writeAll(input.write, c.input);
      input.closeWrite();
    });
    const auto frames = framesUntilClose(sender.client());
    EXPECT_TRUE(sender.client().eof());
    ASSERT_EQ(frames.size(), c.frames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(
          std::equal(frames[i].begin(), frames[i].end(), c.input.begin() + static_cast<std::ptrdiff_t>(i * kFrame)))
          << "frame " << i + 1;
    }
    feeder.join();
    EXPECT_EQ(sender.finish(), c.status);
    if (c.error.empty()) {
      EXPECT_EQ(sender.error(), "");
    } else {
      EXPECT_NE(sender.error().find(c.error), std::string::npos) << sender.error();
    }
  }
}

bool haveFfmpeg() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes the size itself: a PATH of "/usr/bin:" leaves start at 9, its length, where
  // substr gives an empty entry that is skipped.
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/ffmpeg").c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> ffmpeg(const std::string& format, const std::string& pixelFormat) {
  // The format has to stay next to last, where the test looks it up for its trace. The comparison
  // rests on this source giving the same pictures on each run.
  return {"ffmpeg",    "-hide_banner",
          "-loglevel", "error",
          "-f",        "lavfi",
          "-i",        "testsrc2=size=1280x720:rate=30",
          "-frames:v", "3",
          "-pix_fmt",  pixelFormat,
          "-f",        format,
          "-"};
}

// ffmpeg's own UYVY frames, read straight from it.
Bytes ffmpegOutput(const std::vector<std::string>& arguments) {
  Fds out;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = spawn(arguments, null, out.write, 2);
  ::close(null);
  out.closeWrite();
  const std::string bytes = readAll(out.read);
  EXPECT_EQ(exitStatus(pid), 0);
  return Bytes(bytes.begin(), bytes.end());
}

TEST(SenderProgram, FfmpegFeedsTheSenderThroughAPipe) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (apt-get install ffmpeg); the real pipe is not tried";
  // Raw UYVY as in the usage text, against ffmpeg's own UYVY; Y4M 4:2:2,
  // against ffmpeg's own 4:2:2 planes repacked.
  const Bytes uyvy = ffmpegOutput(ffmpeg("rawvideo", "uyvy422"));
  const Bytes planar = ffmpegOutput(ffmpeg("rawvideo", "yuv422p"));
  ASSERT_EQ(uyvy.size(), 3 * kFrame);
  // Planar 4:2:2 has 921,600 bytes of Y and 460,800 each of Cb and Cr, together as many as packed
  // UYVY, so one frame size serves both.
  ASSERT_EQ(planar.size(), 3 * kFrame);
  Bytes repacked(3 * kFrame);
  const camera::FrameFile::Y4mFormat c422{"422", true, kFrame};
  for (std::size_t i = 0; i < 3; ++i)
    camera::FrameFile::convertY4m(c422, planar.data() + i * kFrame, repacked.data() + i * kFrame);
  for (const auto& [arguments, expected] :
       {std::pair{ffmpeg("rawvideo", "uyvy422"), uyvy}, std::pair{ffmpeg("yuv4mpegpipe", "yuv422p"), repacked}}) {
    SCOPED_TRACE(arguments[arguments.size() - 2]);
    Fds pipe;
    RunningSender sender(pipe.read);
    pipe.closeRead();
    ASSERT_TRUE(sender.ready()) << sender.log();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t producer = spawn(arguments, null, pipe.write, 2);
    ::close(null);
    // Once ffmpeg has its copy, this one must go, or the program would wait for more input after
    // ffmpeg's exit.
    pipe.closeWrite();
    const auto frames = framesUntilClose(sender.client());
    EXPECT_EQ(exitStatus(producer), 0);
    ASSERT_EQ(frames.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(
          std::equal(frames[i].begin(), frames[i].end(), expected.begin() + static_cast<std::ptrdiff_t>(i * kFrame)))
          << "frame " << i + 1;
    }
    EXPECT_EQ(sender.finish(), 0);
    EXPECT_EQ(sender.error(), "");
  }
}

}  // namespace
}  // namespace velmo::sender::test
