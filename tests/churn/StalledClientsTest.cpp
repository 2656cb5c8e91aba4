// Many camera clients that start the stream and then stop reading, one
// after another so that each stops at other pictures than the one before,
// while a healthy client streams: the healthy client gets every sample, and
// the pictures the service keeps for the stalled ones stay within its one
// budget, whatever their number. The stalled clients lose their samples,
// counted.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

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
#include "platform/coremediaio/service/CameraServiceSession.h"
#include "platform/coremediaio/service/SurfaceBudget.h"
#include "platform/coremediaio/test/FakeSources.h"
#include "platform/coremediaio/wire/PacketSocket.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/corevideo/impl/SurfaceCache.h"
#include "tests/churn/DoomedClient.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestFolders.h"

namespace velmo::churn {
namespace {

using namespace std::chrono_literals;
namespace proto = cmio::protocol;
using cmio::CameraServiceSession;
using cmio::UniqueFd;

constexpr const char* kBundle = "com.example.StalledClientsCamera";
constexpr std::size_t kWidth = 1280;
constexpr std::size_t kHeight = 720;
constexpr OSType k2vuy = kCVPixelFormatType_422YpCbCr8;
constexpr std::size_t kPictureBytes = kWidth * kHeight * 2;
// More than a client may hold unreleased: without a budget, each stalled
// client would keep pictures none of the others keeps.
constexpr int kSamplesPerClient = static_cast<int>(CameraServiceSession::kMaxUnreleasedSamples) + 4;

cf::Ref<CMFormatDescriptionRef> makeFormatDescription() {
  cf::Ref<CMFormatDescriptionRef> description;
  CMVideoFormatDescriptionCreate(kCFAllocatorDefault, k2vuy, kWidth, kHeight, nullptr, description.put());
  return description;
}

// A picture in shared memory whose first byte is `mark`, as a pump makes
// its pictures: from a surface that came back when there is one.
cf::Ref<CVPixelBufferRef> makePixelBuffer(std::uint8_t mark) {
  auto empty = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks));
  const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
  const void* values[] = {empty.get()};
  auto attributes = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks));
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, kWidth, kHeight, k2vuy, attributes.get(), buffer.put());
  if (buffer) {
    CVPixelBufferLockBaseAddress(buffer.get(), 0);
    static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer.get()))[0] = mark;
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  }
  return buffer;
}

cf::Ref<CMSampleBufferRef> makeSample(CVPixelBufferRef pixels) {
  const auto description = makeFormatDescription();
  CMSampleTimingInfo timing{kCMTimeInvalid, CMClockGetTime(CMClockGetHostTimeClock()), kCMTimeInvalid};
  cf::Ref<CMSampleBufferRef> sample;
  CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, description.get(), &timing,
                                     sample.put());
  return sample;
}

// The pixel surfaces this process keeps, mapped or by descriptor: what the
// service holds for its clients, the surface cache and the healthy client's
// mappings. Surfaces in flight to a client are among them, since the service
// keeps every sample it sent until it is released.
std::size_t pixelSurfacesKept() {
  std::set<ino_t> surfaces;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:CVPixelBuffer") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, permissions, offset, device;
    ino_t inode = 0;
    fields >> range >> permissions >> offset >> device >> inode;
    surfaces.insert(inode);
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    std::error_code gone;
    if (std::filesystem::read_symlink(it->path(), gone).string().find("memfd:CVPixelBuffer") == std::string::npos) {
      continue;
    }
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0) surfaces.insert(st.st_ino);
  }
  return surfaces.size();
}

// A connection that says hello and starts the stream, and then reads
// nothing; unless `readsReplies`, not even the replies.
class NeverReadingClient {
 public:
  NeverReadingClient(const std::string& path, const proto::Uuid& streamID, bool readsReplies = false) {
    socket_ = UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto reply = [&] {
      std::vector<std::uint8_t> buffer(proto::kMaxMessageSize);
      return !readsReplies || ::recv(socket_.get(), buffer.data(), buffer.size(), 0) > 0;
    };
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        !send(proto::Hello{1, 0, "never reads"}) || !reply() || !send(proto::StartStream{2, streamID}) || !reply()) {
      socket_.reset();
    }
  }
  bool connected() const { return static_cast<bool>(socket_); }
  // The bytes waiting unread in its socket.
  std::size_t queuedBytes() const {
    int queued = 0;
    return ::ioctl(socket_.get(), SIOCINQ, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
  }
  // Stops the stream, still reading nothing.
  bool stop(const proto::Uuid& streamID) { return send(proto::StopStream{3, streamID}); }

  // Reads at last, releasing each sample, while `tick` sends a sample now
  // and then (returning its number), until it gets the newest one sent.
  // Every sample sent since `startedAt` (the number of the first sample
  // sent after its start) was then received or counted as dropped.
  ::testing::AssertionResult catchUp(std::uint64_t startedAt, const std::function<std::uint64_t()>& tick) {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;
    std::uint64_t newest = tick();
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (std::optional<std::uint64_t> last; last != newest;) {
      if (std::chrono::steady_clock::now() > end)
        return ::testing::AssertionFailure() << "the newest sample never came";
      pollfd watch{socket_.get(), POLLIN, 0};
      if (::poll(&watch, 1, 50) != 1) {
        // Waiting samples go with the next one sent: the next tick.
        newest = tick();
        continue;
      }
      cmio::ReceivedPacket packet;
      int error = 0;
      if (cmio::receivePacket(socket_.get(), proto::kMaxMessageSize, &packet, &error) != cmio::PacketStatus::done) {
        return ::testing::AssertionFailure() << "the connection ended";
      }
      const auto decoded = proto::decode(packet.bytes);
      const auto* sample = decoded.message ? std::get_if<proto::Sample>(&*decoded.message) : nullptr;
      if (!sample) continue;
      last = sample->sequenceNumber;
      dropped = sample->droppedSamples;
      ++received;
      if (!send(proto::ReleaseSample{sample->streamID, sample->sequenceNumber})) {
        return ::testing::AssertionFailure() << "a release could not be sent";
      }
    }
    if (dropped == 0 || received + dropped != newest - startedAt + 1) {
      return ::testing::AssertionFailure()
             << "from " << startedAt << " to " << newest << ": received " << received << ", dropped " << dropped;
    }
    return ::testing::AssertionSuccess();
  }

 private:
  bool send(const proto::Message& message) {
    const auto bytes = proto::encode(message);
    int error = 0;
    return bytes && cmio::sendPacket(socket_.get(), *bytes, -1, &error) == cmio::PacketStatus::done;
  }

  UniqueFd socket_;
};

struct Crowd {
  const char* name;
  // Processes that read the start's answer and then stop (a client that
  // hangs right after it began); else connections that read nothing.
  bool processesReadingTheStart;
  int clients;
};

void PrintTo(const Crowd& crowd, std::ostream* out) { *out << crowd.clients << " " << crowd.name; }

class StalledClientsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.set("VELMO_PLATFORM_RUNTIME_DIR", folders_.runtime());
    const auto description = makeFormatDescription();
    format_ = std::make_shared<CMIOExtensionStreamFormat>(description.get(), CMTimeMake(1, 60), CMTimeMake(1, 60),
                                                          std::nullopt);
    streamSource_ = std::make_unique<cmio::test::FakeStreamSource>(log_, format_);
    provider_ = std::make_shared<CMIOExtensionProvider>(providerSource_, nullptr);
    auto deviceID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
    auto streamID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
    device_ = std::make_shared<CMIOExtensionDevice>("Camera", deviceID.get(), std::nullopt, deviceSource_);
    stream_ =
        std::make_shared<CMIOExtensionStream>("Camera.Video", streamID.get(), CMIOExtensionStreamDirection::source,
                                              CMIOExtensionStreamClockType::hostTime, *streamSource_);
    NSError error;
    ASSERT_TRUE(device_->addStream(stream_, &error)) << error.localizedDescription;
    ASSERT_TRUE(provider_->addDevice(device_, &error)) << error.localizedDescription;
    ASSERT_TRUE(CMIOExtensionProvider::startService(provider_, kBundle, &error)) << error.localizedDescription;
    streamID_ = cmio::toWire(stream_->streamID());
  }

  void TearDown() override { CMIOExtensionProvider::stopService(provider_); }

  std::string socketPath() const { return folders_.runtime() + "/" + kBundle + ".camera"; }

  velmo::test::TestFolders folders_{{.setEnvironment = false}};

  cmio::test::CallLog log_;
  cmio::test::FakeProviderSource providerSource_{log_};
  cmio::test::FakeDeviceSource deviceSource_{log_};
  std::unique_ptr<cmio::test::FakeStreamSource> streamSource_;
  std::shared_ptr<CMIOExtensionStreamFormat> format_;
  std::shared_ptr<CMIOExtensionProvider> provider_;
  std::shared_ptr<CMIOExtensionDevice> device_;
  std::shared_ptr<CMIOExtensionStream> stream_;
  proto::Uuid streamID_{};
};

class StalledClients : public StalledClientsFixture, public ::testing::WithParamInterface<Crowd> {};

TEST_P(StalledClients, KeepTheirPicturesWithinTheServiceBudgetWhileAHealthyClientGetsEverySample) {
  const Crowd crowd = GetParam();
  NSError error;
  auto healthy = CameraServiceClient::connectToSocket(socketPath(), &error);
  ASSERT_TRUE(healthy) << error.localizedDescription;
  ASSERT_TRUE(healthy->startStream(streamID_, &error)) << error.localizedDescription;

  // Each sample goes out once the healthy client has read the one before,
  // as a camera's ticks come to a client that keeps up; it must get them all.
  std::uint64_t sent = 0;
  std::optional<std::uint64_t> first;
  const auto stream = [&](int samples) {
    for (int i = 0; i < samples; ++i, ++sent) {
      const auto mark = static_cast<std::uint8_t>(sent);
      {
        const auto pixels = makePixelBuffer(mark);
        ASSERT_TRUE(pixels);
        const auto sample = makeSample(pixels.get());
        ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, sent));
      }
      const auto received = healthy->nextSample(10s, &error);
      ASSERT_TRUE(received) << "sample " << sent << ": " << error.localizedDescription;
      if (!first) first = received->sequenceNumber;
      ASSERT_EQ(received->sequenceNumber, *first + sent);
      ASSERT_EQ(received->droppedByService, 0u);
      CVPixelBufferLockBaseAddress(received->pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
      const auto shown = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(received->pixelBuffer.get()))[0];
      CVPixelBufferUnlockBaseAddress(received->pixelBuffer.get(), kCVPixelBufferLock_ReadOnly);
      ASSERT_EQ(shown, mark) << "sample " << sent;
    }
  };
  stream(5);
  const std::size_t alone = pixelSurfacesKept();

  const auto packets = DoomedClient::Packets::forStream(streamID_);
  std::vector<DoomedClient> processes;
  std::vector<std::unique_ptr<NeverReadingClient>> connections;
  std::vector<std::uint64_t> startedAt;  // of each connection
  for (int i = 0; i < crowd.clients; ++i) {
    if (crowd.processesReadingTheStart) {
      std::string spawnError;
      auto client = DoomedClient::spawn(socketPath(), packets, &spawnError);
      ASSERT_TRUE(client) << spawnError;
      ASSERT_TRUE(client->waitStarted(10s, &spawnError)) << "client " << i << ": " << spawnError;
      processes.push_back(std::move(*client));
    } else {
      connections.push_back(std::make_unique<NeverReadingClient>(socketPath(), streamID_));
      ASSERT_TRUE(connections.back()->connected());
    }
    const auto streaming = static_cast<std::size_t>(i) + 2;
    ASSERT_TRUE(velmo::test::eventually([&] { return stream_->subscriberCount() == streaming; }))
        << "client " << i << " did not start";
    startedAt.push_back(*first + sent);
    stream(kSamplesPerClient);
    if (::testing::Test::HasFatalFailure()) return;
  }
  const std::size_t kept = pixelSurfacesKept();

  // The budget, and what lies outside it: for each process, the one picture
  // it was sent while it still read everything (a surface a client has not
  // read stays in its socket, beyond anyone's reach); the newest samples
  // waiting for the stalled clients, which all of them share; the surfaces
  // kept for reuse; what the healthy client holds; the picture being sent.
  const std::size_t budget = cmio::SurfaceBudget::kDefaultBytes / kPictureBytes;
  const std::size_t outside = (crowd.processesReadingTheStart ? static_cast<std::size_t>(crowd.clients) : 0) +
                              CameraServiceSession::kMaxPendingSamples + cv::SurfaceCache::kCapacity +
                              CameraServiceSession::kKeepingUpSamples + 1;
  std::cout << crowd.clients << " stalled clients (" << crowd.name << "): " << kept << " pixel surfaces kept ("
            << kept * kPictureBytes / (1024 * 1024) << " MB), " << alone << " with the healthy client alone; " << sent
            << " samples, every one received by the healthy client\n";
  EXPECT_LE(kept, budget + outside) << "the stalled clients hold more than the budget";

  // A stalled client that reads at last gets the newest sample, with the
  // count of those it lost.
  const auto tick = [&] {
    stream(1);
    return *first + sent - 1;
  };
  for (std::size_t i = 0; i < connections.size(); ++i) {
    EXPECT_TRUE(connections[i]->catchUp(startedAt[i], tick)) << "client " << i;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

using StalledClient = StalledClientsFixture;

TEST_F(StalledClient, ThatStopsTheStreamLetsGoOfThePicturesWaitingForIt) {
  NeverReadingClient client(socketPath(), streamID_, true);  // its socket holds only samples
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(velmo::test::eventually([&] { return stream_->subscriberCount() == 1; }));
  // What it may hold unreleased goes out (into its socket, where it stays),
  // each sample once the one before is in, and as many as the outbox holds
  // wait for it.
  const std::size_t sent = CameraServiceSession::kMaxUnreleasedSamples;
  const std::size_t sampleBytes = proto::encode(proto::Sample{})->size();  // every sample's packet is this size
  std::vector<cf::Ref<CVPixelBufferRef>> pictures;
  for (std::size_t i = 0; i < sent + CameraServiceSession::kMaxPendingSamples; ++i) {
    pictures.push_back(makePixelBuffer(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(pictures.back());
    ASSERT_TRUE(stream_->send(makeSample(pictures.back().get()).get(), CMIOExtensionStreamDiscontinuityFlagNone, i));
    if (i < sent) {
      ASSERT_TRUE(velmo::test::eventually([&] { return client.queuedBytes() == (i + 1) * sampleBytes; }));
    }
  }
  const auto keptByTheService = [&](std::size_t from, std::size_t to) {
    return static_cast<std::size_t>(
        std::count_if(pictures.begin() + static_cast<std::ptrdiff_t>(from),
                      pictures.begin() + static_cast<std::ptrdiff_t>(to),
                      [](const auto& picture) { return CFGetRetainCount(picture.get()) > 1; }));
  };
  EXPECT_EQ(keptByTheService(0, pictures.size()), pictures.size());

  ASSERT_TRUE(client.stop(streamID_));
  ASSERT_TRUE(velmo::test::eventually([&] { return stream_->subscriberCount() == 0; }));
  EXPECT_TRUE(velmo::test::eventually([&] { return keptByTheService(sent, pictures.size()) == 0; }))
      << "the samples that waited still keep their pictures";
  // Those it was sent stay until it releases them or goes: it may read them yet.
  EXPECT_EQ(keptByTheService(0, sent), sent);
}

INSTANTIATE_TEST_SUITE_P(Crowds, StalledClients,
                         ::testing::Values(Crowd{"connections that read nothing", false, 60},
                                           Crowd{"processes that read the start's answer", true, 60}),
                         [](const auto& info) {
                           return std::string(info.param.processesReadingTheStart ? "ProcessesReadingTheStart"
                                                                                  : "ConnectionsReadingNothing");
                         });

}  // namespace
}  // namespace velmo::churn
