// The velmo-sender program given files that would exhaust or stall it: a
// Y4M file whose lines never end (read no further than a stream's), a FIFO
// with no writer or a stalled one (stopped at once by SIGTERM), a raw file
// cut while it is sent (a clear message and exit, no SIGBUS). Memory is
// measured as the child's peak resident size; waits have generous bounds
// and only tell a hang from an answer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/velmo-sender/TestClient.h"
#include "tools/camera-client/FrameFile.h"

namespace velmo::sender::test {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kFrame = camera::FrameFile::kFrameBytes;
constexpr auto kBound = 30s;  // far beyond any answer; reached only by a hang
const Bytes kFrameHeader = {0x02, 0x00, 0x20, 0x1C, 0x00};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve more address space than any limit allows
#else
constexpr bool kSanitized = false;
#endif

// The address-space limit the program runs under, as `prlimit --as` would set it.
constexpr rlim_t kAddressSpace = 512ULL << 20;

struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    for (int fd : {read, write}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeWrite() {
    ::close(write);
    write = -1;
  }
  int read = -1;
  int write = -1;
};

// velmo-sender with `arguments`, its standard output and error read here.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {VELMO_SENDER_PROGRAM};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_.write, 1);
      ::dup2(err_.write, 2);
      if (!kSanitized) {
        const rlimit limit{kAddressSpace, kAddressSpace};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
    out_.closeWrite();
    err_.closeWrite();
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads standard output until it holds `wanted` or the bound passes.
  bool saw(const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (out.find(wanted) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_.read, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = ::read(out_.read, buffer, sizeof buffer);
      if (n <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The port it listens on, from its first line.
  std::uint16_t port() {
    if (!saw("listening on 127.0.0.1:")) return 0;
    return static_cast<std::uint16_t>(std::atoi(out.c_str() + out.find("127.0.0.1:") + 10));
  }
  void signal(int number) { ::kill(pid_, number); }

  // The exit status (128 + the signal for a signal), or nothing when the
  // program still runs after the bound; all it wrote is then in `out` and `err`.
  std::optional<int> exit() {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    peakKilobytes = usage.ru_maxrss;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    drain(out_.read, &out);
    drain(err_.read, &err);
    return status_;
  }

  std::string out;
  std::string err;
  long peakKilobytes = 0;

 private:
  static void drain(int fd, std::string* text) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text->append(buffer, static_cast<std::size_t>(n));
  }

  Pipe out_;
  Pipe err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A client through its handshake, once the program says it streams to it.
std::unique_ptr<TestClient> connectedClient(Program& program) {
  const std::uint16_t port = program.port();
  if (port == 0) return nullptr;
  auto client = std::make_unique<TestClient>(port);
  if (!client->connected() || !client->handshake() || !program.saw("application name")) return nullptr;
  return client;
}

Bytes rawFrame(int seed) {
  Bytes frame(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 2011 + seed * 53);
  return frame;
}

class SenderFileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-sender-file-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    root = pattern;
    // A program that ends early must fail the test, not kill it through a write.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { fs::remove_all(root); }

  // `text` followed by zeros up to `size` bytes, sparse: no disk is used for them.
  std::string sparse(const std::string& name, const std::string& text, std::uintmax_t size) {
    const std::string path = (root / name).string();
    std::ofstream(path, std::ios::binary) << text;
    fs::resize_file(path, size);
    return path;
  }
  std::string written(const std::string& name, const Bytes& bytes) {
    const std::string path = (root / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path root;
};

TEST_F(SenderFileInput, AY4mFileIsReadNoFurtherThanItsLineLimit) {
  struct Case {
    std::string name;
    std::string start;    // then zeros to 2 GB
    std::string message;  // after the file's name
  };
  const std::string limit = std::to_string(camera::FrameFile::kMaxY4mLine);
  const Case cases[] = {
      {"a header line that never ends", "YUV4MPEG2 W1280 H720 C422",
       " has a header line longer than " + limit + " bytes"},
      {"a frame line that never ends", "YUV4MPEG2 W1280 H720 C422\nFRAME",
       ": frame header 1 is longer than " + limit + " bytes"},
  };
  // The same program refusing a small file at once, for the memory it needs anyway.
  Program small({"--file", written("small.y4m", bytesOf("YUV4MPEG2 W640 H480 C422\n")), "--port", "0", "--quiet"});
  ASSERT_EQ(small.exit(), 1);
  ASSERT_NE(small.err.find("is 640x480"), std::string::npos) << small.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sparse("endless.y4m", c.start, 2ULL << 30);
    Program sender({"--file", path, "--port", "0", "--quiet"});
    EXPECT_EQ(sender.exit(), 1);
    EXPECT_NE(sender.err.find("velmo-sender: Y4M file '" + path + "'" + c.message), std::string::npos) << sender.err;
    EXPECT_LT(sender.peakKilobytes - small.peakKilobytes, 32 * 1024) << "kB more at the peak than for a small file";
  }
}

TEST_F(SenderFileInput, AFifoStopsAtOnceOnSigtermWhateverItsWriterDoes) {
  struct Case {
    std::string name;
    std::optional<Bytes> written;  // nothing: no writer at all; else these bytes, then the writer stalls
    std::string logged;            // what the program says once it read them
  };
  // Each less than a pipe holds, so that writing never waits for the program.
  const Bytes partFrame(10'000, 0x80);
  const Bytes y4mStart = bytesOf("YUV4MPEG2 W1280 H720 C422\nFRAME\n");
  for (const Case& c : {Case{"no writer", std::nullopt, ""},
                        Case{"a writer stalled inside a raw frame", partFrame, "reading raw UYVY 1280x720 frames"},
                        Case{"a writer stalled inside Y4M planes", y4mStart, "reading Y4M C422 1280x720 frames"},
                        Case{"a writer stalled inside a Y4M header", bytesOf("YUV4MPEG2 W1280"), ""}}) {
    SCOPED_TRACE(c.name);
    const std::string fifo = (root / "frames.fifo").string();
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program sender({"--file", fifo, "--port", "0"});
    int writer = -1;
    if (c.written) {
      // Blocks until the program opens the FIFO, which it does first thing.
      writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(::write(writer, c.written->data(), c.written->size()), static_cast<ssize_t>(c.written->size()));
    }
    EXPECT_TRUE(sender.saw("listening on")) << sender.out;
    if (!c.logged.empty()) {
      EXPECT_TRUE(sender.saw(c.logged + " from FIFO '" + fifo + "'")) << sender.out;
    }
    sender.signal(SIGTERM);
    EXPECT_EQ(sender.exit(), 0) << "still running long after SIGTERM; " << sender.out;
    EXPECT_NE(sender.out.find("SIGTERM received, stopping"), std::string::npos) << sender.out;
    if (writer >= 0) ::close(writer);
  }
}

TEST_F(SenderFileInput, AFifoIsReadOnceAsAStream) {
  const std::string fifo = (root / "frames.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Program sender({"--file", fifo, "--port", "0", "--rate", "120"});
  const auto client = connectedClient(sender);
  ASSERT_TRUE(client) << sender.out;
  const Bytes first = rawFrame(1);
  const Bytes second = rawFrame(2);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    for (const Bytes* frame : {&first, &second}) {
      for (std::size_t done = 0; fd >= 0 && done < frame->size();) {
        const ssize_t n = ::write(fd, frame->data() + done, frame->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    if (fd >= 0) ::close(fd);
  });
  std::vector<Bytes> frames;
  while (auto frame = client->readFrame(10s)) {
    EXPECT_EQ(frame->header, kFrameHeader);
    frames.push_back(std::move(frame->payload));
  }
  writer.join();
  EXPECT_TRUE(client->eof());
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0], first);
  EXPECT_EQ(frames[1], second);
  EXPECT_EQ(sender.exit(), 0) << sender.err;
  EXPECT_NE(sender.out.find("FIFO '" + fifo + "' ended after 2 frames"), std::string::npos) << sender.out;
}

TEST_F(SenderFileInput, ARawFileCutWhileSentEndsTheSenderWithTheReason) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::uintmax_t cutTo;
  };
  Bytes three;
  for (int i = 1; i <= 3; ++i) {
    const Bytes frame = rawFrame(i);
    three.insert(three.end(), frame.begin(), frame.end());
  }
  for (const Case& c : {Case{"cut to nothing", {}, 0}, Case{"cut inside its second frame", {}, kFrame + kFrame / 2},
                        Case{"cut to nothing, frames stamped", {"--stamp"}, 0}}) {
    SCOPED_TRACE(c.name);
    const std::string path = written("three.uyvy", three);
    std::vector<std::string> arguments = {"--file", path, "--port", "0", "--rate", "60"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    Program sender(arguments);
    auto client = connectedClient(sender);
    ASSERT_TRUE(client) << sender.out;
    ASSERT_TRUE(client->readFrame(10s)) << "no first frame";
    fs::resize_file(path, c.cutTo);
    // The client gets at most what was under way, then the end; the program
    // ends with the reason, by itself, not by a signal.
    int frames = 0;
    while (client->readFrame(10s) && ++frames < 10'000) {
    }
    EXPECT_TRUE(client->eof());
    EXPECT_EQ(sender.exit(), 1) << sender.out;
    EXPECT_NE(sender.err.find("velmo-sender: frame file '" + path + "' shrank from " + std::to_string(3 * kFrame) +
                              " to " + std::to_string(c.cutTo) + " bytes while it was sent"),
              std::string::npos)
        << sender.err;
    fs::remove(path);
  }
}

}  // namespace
}  // namespace velmo::sender::test
