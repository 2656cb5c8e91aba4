// The camera service at the process's descriptor limit, for real: this
// program runs under prlimit (see CMakeLists.txt), a child process floods
// the service with connections, and a client that was streaming before must
// keep its samples; the service refuses the newest, logs that once, and
// lets clients in again once descriptors are back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFUUID.h"
#include "platform/coremedia/CMClock.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremediaio/CMIOExtensionDevice.h"
#include "platform/coremediaio/CMIOExtensionProvider.h"
#include "platform/coremediaio/CMIOExtensionStream.h"
#include "platform/coremediaio/CMIOExtensionStreamFormat.h"
#include "platform/coremediaio/CameraServiceConversions.h"
#include "platform/coremediaio/client/CameraServiceClient.h"
#include "platform/coremediaio/service/ClientAdmission.h"
#include "platform/coremediaio/test/FakeSources.h"
#include "platform/coremediaio/wire/UniqueFd.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/support/Eventually.h"

namespace cmio::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBundle = "com.example.LimitsCamera";
constexpr OSType k2vuy = kCVPixelFormatType_422YpCbCr8;

rlim_t softDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// A child process that connects `count` times to the service's socket when
// told to go, holds every connection, and reports one byte for each that the
// service closes. It ends when the parent closes its end of the control pipe.
class Flooder {
 public:
  Flooder(const std::string& path, int count) : polls_(static_cast<std::size_t>(count) + 1) {
    int control[2];
    int report[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      flood(address, count, control[0], report[1]);  // does not return
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = UniqueFd(control[1]);
    report_ = UniqueFd(report[0]);
  }
  ~Flooder() { end(); }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  // Connects; returns how many connections were made.
  int go() {
    const char byte = 'g';
    if (::write(control_.get(), &byte, 1) != 1) return -1;
    int connected = -1;
    if (!readFully(&connected, sizeof connected, 30s)) return -1;
    return connected;
  }
  // Waits until the service has closed `count` of the connections.
  bool waitClosed(int count, std::chrono::milliseconds timeout) {
    for (; closed_ < count; ++closed_) {
      char byte;
      if (!readFully(&byte, 1, timeout)) return false;
    }
    return true;
  }
  // Drops every connection and waits for the child.
  void end() {
    control_.reset();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  bool readFully(void* to, std::size_t size, std::chrono::milliseconds timeout) {
    auto* bytes = static_cast<char*>(to);
    while (size > 0) {
      pollfd p{report_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      const ssize_t n = ::read(report_.get(), bytes, size);
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // In the child of a threaded process: system calls only, into memory
  // the parent made.
  [[noreturn]] void flood(const sockaddr_un& address, int count, int control, int report) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    char byte;
    if (::read(control, &byte, 1) != 1) ::_exit(1);
    int connected = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        break;
      }
      polls_[static_cast<std::size_t>(connected++)] = pollfd{fd, POLLIN, 0};
    }
    if (::write(report, &connected, sizeof connected) != sizeof connected) ::_exit(1);
    const std::size_t n = static_cast<std::size_t>(connected);
    polls_[n] = pollfd{control, POLLIN, 0};
    for (;;) {
      if (::poll(polls_.data(), n + 1, -1) < 0) continue;
      if (polls_[n].revents != 0) ::_exit(0);  // the parent is done
      for (std::size_t i = 0; i < n; ++i) {
        if (polls_[i].fd < 0 || polls_[i].revents == 0) continue;
        char ignored;
        if (::recv(polls_[i].fd, &ignored, 1, MSG_DONTWAIT) > 0) continue;
        ::close(polls_[i].fd);
        polls_[i].fd = -1;
        if (::write(report, "c", 1) != 1) ::_exit(1);
      }
    }
  }

  std::vector<pollfd> polls_;
  pid_t pid_ = -1;
  UniqueFd control_;
  UniqueFd report_;
  int closed_ = 0;
};

class CameraServiceLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_LE(softDescriptorLimit(), 1024u) << "this program must run under a low descriptor limit (prlimit)";
    char pattern[] = "/tmp/cmio-limits-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtimeDir_ = pattern;
    ::setenv("VELMO_PLATFORM_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    cf::Ref<CMFormatDescriptionRef> description;
    CMVideoFormatDescriptionCreate(kCFAllocatorDefault, k2vuy, 64, 8, nullptr, description.put());
    format_ = std::make_shared<CMIOExtensionStreamFormat>(description.get(), CMTimeMake(1, 60), CMTimeMake(1, 60),
                                                          std::nullopt);
    streamSource_ = std::make_unique<FakeStreamSource>(log_, format_);
    provider_ = std::make_shared<CMIOExtensionProvider>(providerSource_, nullptr);
    auto deviceID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
    auto streamID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
    device_ = std::make_shared<CMIOExtensionDevice>("Camera", deviceID.get(), std::nullopt, deviceSource_);
    stream_ = std::make_shared<CMIOExtensionStream>("Video", streamID.get(), CMIOExtensionStreamDirection::source,
                                                    CMIOExtensionStreamClockType::hostTime, *streamSource_);
    NSError error;
    ASSERT_TRUE(device_->addStream(stream_, &error)) << error.localizedDescription;
    ASSERT_TRUE(provider_->addDevice(device_, &error)) << error.localizedDescription;
    ASSERT_TRUE(CMIOExtensionProvider::startService(provider_, kBundle, &error)) << error.localizedDescription;
    streamID_ = toWire(stream_->streamID());
  }

  void TearDown() override {
    CMIOExtensionProvider::stopService(provider_);
    ::unsetenv("VELMO_PLATFORM_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
  }

  std::string socketPath() const { return runtimeDir_ + "/" + kBundle + ".camera"; }

  std::unique_ptr<CameraServiceClient> streamingClient() {
    NSError error;
    auto client = CameraServiceClient::connect(kBundle, &error);
    EXPECT_TRUE(client) << error.localizedDescription;
    if (client) {
      EXPECT_TRUE(client->startStream(streamID_, &error)) << error.localizedDescription;
    }
    return client;
  }

  // A fresh picture sent on the stream, as a pump sends one each tick.
  bool sendPicture(std::uint64_t hostTime) {
    auto empty = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks));
    const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
    const void* values[] = {empty.get()};
    auto attributes = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks));
    cf::Ref<CVPixelBufferRef> pixels;
    if (CVPixelBufferCreate(kCFAllocatorDefault, 64, 8, k2vuy, attributes.get(), pixels.put()) != kCVReturnSuccess) {
      return false;
    }
    cf::Ref<CMFormatDescriptionRef> description;
    CMVideoFormatDescriptionCreate(kCFAllocatorDefault, k2vuy, 64, 8, nullptr, description.put());
    CMSampleTimingInfo timing{kCMTimeInvalid, CMClockGetTime(CMClockGetHostTimeClock()), kCMTimeInvalid};
    cf::Ref<CMSampleBufferRef> sample;
    CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels.get(), true, nullptr, nullptr, description.get(),
                                       &timing, sample.put());
    return sample && stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, hostTime);
  }

  // Every one of `count` pictures reaches `client`.
  void expectSamples(CameraServiceClient& client, int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(sendPicture(static_cast<std::uint64_t>(i))) << "picture " << i << " could not be sent";
      NSError error;
      auto sample = client.nextSample(10s, &error);
      ASSERT_TRUE(sample) << "picture " << i << ": " << error.localizedDescription;
      EXPECT_EQ(sample->droppedByService, 0u);
    }
  }

  CallLog log_;
  FakeProviderSource providerSource_{log_};
  FakeDeviceSource deviceSource_{log_};
  std::unique_ptr<FakeStreamSource> streamSource_;
  std::shared_ptr<CMIOExtensionStreamFormat> format_;
  std::shared_ptr<CMIOExtensionProvider> provider_;
  std::shared_ptr<CMIOExtensionDevice> device_;
  std::shared_ptr<CMIOExtensionStream> stream_;
  protocol::Uuid streamID_{};
  std::string runtimeDir_;
};

std::size_t linesStartingWith(const os::LogCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& text : capture.texts()) n += text.starts_with(prefix) ? 1 : 0;
  return n;
}

constexpr std::string_view kRefusing = "CMIOExtensionProvider: refusing new camera clients: ";
constexpr std::string_view kAcceptFailed = "CMIOExtensionProvider: accepting a camera client failed";

TEST_F(CameraServiceLimitsTest, FloodOfConnectionsIsRefusedWhileAStreamingClientKeepsItsSamples) {
  os::LogCapture capture;
  auto streaming = streamingClient();
  ASSERT_TRUE(streaming);
  expectSamples(*streaming, 5);

  // More connections than this process has descriptors.
  const int count = static_cast<int>(softDescriptorLimit()) + 200;
  Flooder flooder(socketPath(), count);
  const int connected = flooder.go();
  ASSERT_EQ(connected, count);
  const std::size_t maxClients = ClientAdmission::clientsForDescriptorLimit();
  ASSERT_LT(maxClients, softDescriptorLimit());
  const int admitted = static_cast<int>(maxClients) - 1;  // the streaming client is one
  ASSERT_TRUE(flooder.waitClosed(connected - admitted, 20s)) << "the service did not refuse the newest connections";
  expectSamples(*streaming, 60);
  EXPECT_EQ(linesStartingWith(capture, kRefusing), 1u);
  EXPECT_EQ(capture.count("CMIOExtensionProvider: refusing new camera clients: it serves " +
                          std::to_string(maxClients) + " already"),
            1u);
  EXPECT_EQ(linesStartingWith(capture, kAcceptFailed), 0u);

  // The flood goes; once the service has seen its connections end, the next
  // client is let in and the refusals are counted.
  flooder.end();
  std::unique_ptr<CameraServiceClient> next;
  ASSERT_TRUE(velmo::test::eventually([&] {
    NSError ignored;
    next = CameraServiceClient::connect(kBundle, &ignored);
    return next != nullptr;
  }));
  NSError error;
  ASSERT_TRUE(next->startStream(streamID_, &error)) << error.localizedDescription;
  const std::string again = "CMIOExtensionProvider: accepting camera clients again; ";
  ASSERT_TRUE(velmo::test::eventually([&] { return linesStartingWith(capture, again) == 1; }));
  for (const auto& text : capture.texts()) {
    // Clients that came before the service saw the flood's end were refused too.
    if (text.starts_with(again)) {
      EXPECT_GE(std::stoi(text.substr(again.size())), connected - admitted) << text;
    }
  }
  ASSERT_TRUE(sendPicture(1));
  EXPECT_TRUE(next->nextSample(10s, &error)) << error.localizedDescription;
  EXPECT_TRUE(streaming->nextSample(10s, &error)) << error.localizedDescription;
}

TEST_F(CameraServiceLimitsTest, WithNoDescriptorLeftTheServiceClosesTheNewestAndPausesInsteadOfSpinning) {
  os::LogCapture capture;
  auto streaming = streamingClient();
  ASSERT_TRUE(streaming);
  expectSamples(*streaming, 5);
  constexpr int kConnections = 40;
  Flooder flooder(socketPath(), kConnections);
  // An answered request means the service has read the releases before it
  // and closed what it held of those pictures: nothing of it closes later.
  NSError error;
  ASSERT_TRUE(streaming->devices({}, &error)) << error.localizedDescription;

  // Something else in the process took every descriptor left.
  std::vector<UniqueFd> hog;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    hog.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  ASSERT_EQ(flooder.go(), kConnections);
  const bool refused = flooder.waitClosed(kConnections, 20s);
  // The service closes the connections before it writes why.
  velmo::test::eventually([&] { return linesStartingWith(capture, kRefusing) > 0; });
  const std::size_t refusingLines = linesStartingWith(capture, kRefusing);
  const std::size_t failedLines = linesStartingWith(capture, kAcceptFailed);
  hog.clear();
  ASSERT_TRUE(refused) << "the waiting connections were not closed";
  EXPECT_EQ(refusingLines, 1u);
  EXPECT_EQ(capture.count("CMIOExtensionProvider: refusing new camera clients: Too many open files"), 1u);
  EXPECT_EQ(failedLines, 0u);

  // With descriptors back, the client streaming before gets its pictures and
  // a new one is let in after the pause.
  expectSamples(*streaming, 10);
  flooder.end();
  auto next = streamingClient();
  ASSERT_TRUE(next);
  EXPECT_TRUE(capture.waitFor("CMIOExtensionProvider: accepting camera clients again; " + std::to_string(kConnections) +
                              " refused meanwhile"));
}

}  // namespace
}  // namespace cmio::test
