// The camera service end to end: a provider with recording sources,
// published on a socket in a private runtime folder, and camera clients
// talking to it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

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
#include "platform/coremediaio/test/FakeSources.h"
#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/corevideo/CVPixelBufferSurface.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/platform/coremediaio/RawCameraClient.h"
#include "tests/support/ForeignPeer.h"
#include "tests/support/InheritedSockets.h"

namespace cmio::test {
namespace {

using namespace std::chrono_literals;
namespace proto = cmio::protocol;

// Runs a camera service and its clients in one process over a real Unix socket. The fixture builds
// a provider, device and stream on fake sources and starts the service; tests then drive it
// through the client library or through raw packets. Source calls land in a shared call log, which
// tests check by count, order and queue. Pictures are told apart by the inode of their shared
// memory, so a test can tell sharing from copying. Service work runs asynchronously, so tests wait
// for a log entry or an answered request before checking its effects.
constexpr const char* kBundle = "com.example.TestCamera";
constexpr std::size_t kWidth = 64;
constexpr std::size_t kHeight = 8;
constexpr OSType k2vuy = kCVPixelFormatType_422YpCbCr8;

// Matches makePixelBuffer in format and size, as the description has to fit the picture it is
// paired with in makeSample. A failed create leaves the result null, since the status is not
// looked at.
cf::Ref<CMFormatDescriptionRef> makeFormatDescription() {
  cf::Ref<CMFormatDescriptionRef> description;
  CMVideoFormatDescriptionCreate(kCFAllocatorDefault, k2vuy, kWidth, kHeight, nullptr, description.put());
  return description;
}

// A picture filled with `fill`, in shared memory unless `surface` is false.
cf::Ref<CVPixelBufferRef> makePixelBuffer(std::uint8_t fill, bool surface = true) {
  // An empty dictionary under the IOSurface key is enough: its presence asks for surface backing,
  // and no property has to be set.
  auto empty = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks));
  const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
  const void* values[] = {empty.get()};
  // With `surface` false the count is 0, so the two arrays are ignored and the attributes stay
  // empty. That gives the picture without shared memory that the refusal test needs.
  auto attributes = cf::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, surface ? 1 : 0,
                                                 &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, kWidth, kHeight, k2vuy, attributes.get(), buffer.put());
  // A failed create leaves the reference null, and null is what the caller then gets. The fill
  // covers the whole data size, row padding included, so comparisons of entire buffers are
  // deterministic.
  if (buffer) {
    CVPixelBufferLockBaseAddress(buffer.get(), 0);
    std::memset(CVPixelBufferGetBaseAddress(buffer.get()), fill, CVPixelBufferGetDataSize(buffer.get()));
    CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  }
  return buffer;
}

// Wraps a picture as a ready sample stamped with the current host time. Duration and decode time
// are invalid on purpose; the shared-memory test checks that the invalid duration arrives as such.
// The sample keeps a hold on the picture, so tests about reuse must let both go.
cf::Ref<CMSampleBufferRef> makeSample(CVPixelBufferRef pixels) {
  const auto description = makeFormatDescription();
  CMSampleTimingInfo timing{kCMTimeInvalid, CMClockGetTime(CMClockGetHostTimeClock()), kCMTimeInvalid};
  cf::Ref<CMSampleBufferRef> sample;
  CMSampleBufferCreateForImageBuffer(kCFAllocatorDefault, pixels, true, nullptr, nullptr, description.get(), &timing,
                                     sample.put());
  return sample;
}

// Copies the buffer out under a read-only lock. The read-only flag matters: pictures received by a
// client refuse a lock for writing, and this helper is used on those as well as on the sender's
// own.
std::vector<std::uint8_t> pixelBytes(CVPixelBufferRef buffer) {
  CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  const auto* base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
  std::vector<std::uint8_t> bytes(base, base + CVPixelBufferGetDataSize(buffer));
  CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
  return bytes;
}

// Identifies shared memory: descriptors received over a socket have other numbers than the
// sender's but refer to the same file, hence the same inode. 0 means fstat failed, so two failures
// would compare equal; tests guard against that by checking one side against 0.
ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Service and clients share this process, so log entries of different clients read the same, for
// example two "disconnect" lines with one pid. Tests therefore tell clients apart by counts, not
// by text.
const std::string kSelf = std::to_string(::getpid());

// CMTime is 4-byte packed, so its 64-bit fields are compared from a copy.
struct TimeFields {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  bool operator==(const TimeFields&) const = default;
};
// Takes the time by value and copies its fields into naturally aligned ones. The epoch is left
// out, so times that differ in nothing else compare equal.
TimeFields fields(CMTime t) { return {t.value, t.timescale, t.flags}; }
const TimeFields kSixtieth{1, 60, kCMTimeFlags_Valid};

// Gives each test its own service in a fresh runtime folder, so the fixed bundle name cannot
// collide between tests. Setup goes from the inside out: format, sources, stream into device,
// device into provider, then the start. Teardown stops the service before the folder is removed.
class CameraServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp overwrites the six X's with
    // the name it picked.
    char pattern[] = "/tmp/cmio-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtimeDir_ = pattern;
    ::setenv("VELMO_PLATFORM_RUNTIME_DIR", runtimeDir_.c_str(), 1);

    const auto description = makeFormatDescription();
    // The shortest and longest frame duration are both 1/60 s and no list of valid durations is
    // given. The listing test expects exactly this back, with an empty list.
    format_ = std::make_shared<CMIOExtensionStreamFormat>(description.get(), CMTimeMake(1, 60), CMTimeMake(1, 60),
                                                          std::nullopt);
    // Created here and not in the class body because it needs the format, which exists only from
    // this point on.
    streamSource_ = std::make_unique<FakeStreamSource>(log_, format_);
    provider_ = std::make_shared<CMIOExtensionProvider>(providerSource_, nullptr);
    auto deviceID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
    auto streamID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
    device_ = std::make_shared<CMIOExtensionDevice>("Camera (Velmo Rooom Device)", deviceID.get(), std::nullopt,
                                                    deviceSource_);
    stream_ = std::make_shared<CMIOExtensionStream>("VelmoRoomDevice.Video", streamID.get(),
                                                    CMIOExtensionStreamDirection::source,
                                                    CMIOExtensionStreamClockType::hostTime, *streamSource_);
    // Setup uses ASSERT because a test body has nothing to talk to without a running service; a
    // fatal failure here makes GoogleTest skip the body.
    NSError error;
    ASSERT_TRUE(device_->addStream(stream_, &error)) << error.localizedDescription;
    ASSERT_TRUE(provider_->addDevice(device_, &error)) << error.localizedDescription;
    ASSERT_TRUE(CMIOExtensionProvider::startService(provider_, kBundle, &error)) << error.localizedDescription;
    // Clients name devices and streams by the protocol's UUID type, so the ids are converted once
    // and compared in that form.
    deviceID_ = toWire(device_->deviceID());
    streamID_ = toWire(stream_->streamID());
  }

  void TearDown() override {
    // Several tests have stopped the provider themselves by now, so this relies on a second stop
    // being harmless.
    CMIOExtensionProvider::stopService(provider_);
    ::unsetenv("VELMO_PLATFORM_RUNTIME_DIR");
    // The error code selects the overload of remove_all that does not throw, so a leftover file
    // cannot turn into an exception during teardown.
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
  }

  // Spells the path out by hand instead of asking the provider, so the naming test compares two
  // independent results. Raw clients connect to it directly.
  std::string socketPath() const { return runtimeDir_ + "/" + kBundle + ".camera"; }

  // Uses EXPECT because ASSERT can only be used in functions that return void. On failure the test
  // is marked failed with the service's reason and null is returned.
  std::unique_ptr<CameraServiceClient> connectClient() {
    NSError error;
    auto client = CameraServiceClient::connect(kBundle, &error);
    EXPECT_TRUE(client) << error.localizedDescription;
    return client;
  }

  // A raw client that has said hello and started the stream.
  std::unique_ptr<RawCameraClient> streamingRawClient() {
    // The hello has to come first: a request sent before it makes the service drop the connection.
    // When this returns, the service has answered the start, so the next sample sent on the stream
    // is meant for this client too.
    auto raw = std::make_unique<RawCameraClient>(socketPath());
    EXPECT_TRUE(raw->connected());
    const auto hello = raw->ask(proto::Hello{1, 1, "raw"});
    // The check for an answer comes first, so a missing reply is a failed expectation and not a
    // read of an empty optional. A reply of another type makes std::get throw, which also fails
    // the test.
    EXPECT_TRUE(hello && std::get<proto::HelloReply>(*hello).ok);
    const auto started = raw->ask(proto::StartStream{2, streamID_});
    EXPECT_TRUE(started && std::get<proto::Result>(*started).ok);
    return raw;
  }

  // Declaration order matters from here on. The log comes before the sources that write to it, and
  // the sources before the provider, device and stream that call them. Members are destroyed in
  // reverse, so whatever calls is gone before what it calls.
  CallLog log_;
  FakeProviderSource providerSource_{log_};
  FakeDeviceSource deviceSource_{log_};
  std::unique_ptr<FakeStreamSource> streamSource_;
  std::shared_ptr<CMIOExtensionStreamFormat> format_;
  std::shared_ptr<CMIOExtensionProvider> provider_;
  std::shared_ptr<CMIOExtensionDevice> device_;
  std::shared_ptr<CMIOExtensionStream> stream_;
  proto::Uuid deviceID_{};
  proto::Uuid streamID_{};
  std::string runtimeDir_;
};

TEST_F(CameraServiceTest, SocketIsNamedAfterTheBundleInTheRuntimeFolder) {
  EXPECT_EQ(provider_->serviceSocketPath(), socketPath());
  struct stat st {};
  // lstat does not follow links, so this sees the entry itself and would not accept a symbolic
  // link that leads to a socket.
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(CameraServiceTest, ConnectWithoutAServiceSaysWhere) {
  NSError error;
  EXPECT_EQ(CameraServiceClient::connect("com.example.Nobody", &error), nullptr);
  EXPECT_EQ(error.domain, CameraServiceErrorDomain);
  EXPECT_EQ(error.code, CameraServiceErrorNoService);
  // The message carries the full path tried and the system's text for the failure, so a wrong
  // runtime folder can be recognised from the error alone.
  EXPECT_EQ(error.localizedDescription,
            "no camera service at " + runtimeDir_ + "/com.example.Nobody.camera: No such file or directory");
}

TEST_F(CameraServiceTest, ConnectTellsTheProviderThePeersRealPid) {
  // A raw client is needed since the hello is written by hand here, with 1 as the claimed pid.
  RawCameraClient raw(socketPath());
  // The client claims another process; the socket's credentials say otherwise.
  const auto reply = raw.ask(proto::Hello{7, 1, "liar"});
  ASSERT_TRUE(reply);
  const auto& hello = std::get<proto::HelloReply>(*reply);
  EXPECT_TRUE(hello.ok);
  // The request id, 7, comes back unchanged; it is how a client matches a reply to its request.
  EXPECT_EQ(hello.requestID, 7u);
  EXPECT_EQ(hello.servicePid, ::getpid());
  // Client and service are the same process, so the real pid is this one. Had the claim been
  // believed, the list would hold 1.
  EXPECT_EQ(providerSource_.connectedPids(), std::vector<pid_t>{::getpid()});
}

TEST_F(CameraServiceTest, AClientOfAnotherUserIsNotServed) {
  if (!velmo::test::foreignPeerAvailable()) GTEST_SKIP() << "taking another uid needs root";
  // The foreign peer sends ready-made bytes, so the hello is encoded up front. It is a valid one:
  // nothing but the sender's user id can be the reason for the missing answer.
  const auto hello = proto::encode(proto::Hello{1, 1, "stranger"});
  ASSERT_TRUE(hello);
  EXPECT_EQ(velmo::test::askAsForeignPeer(socketPath(), SOCK_SEQPACKET, std::string(hello->begin(), hello->end())),
            velmo::test::ForeignPeerOutcome::closedUnanswered);
  // The provider is not even asked about the stranger. The client of the same user below shows
  // that the service is still answering, so the silence was a refusal and not a dead service.
  EXPECT_EQ(providerSource_.connectedPids(), std::vector<pid_t>{});
  RawCameraClient own(socketPath());
  EXPECT_TRUE(own.ask(proto::Hello{2, 1, "own"}));
}

TEST_F(CameraServiceTest, AClientsConnectionIsNotHandedToProgramsTheServiceStarts) {
  RawCameraClient raw(socketPath());
  // The answered hello proves the service has accepted the connection. Without it, the check below
  // could run before the service's end of the socket exists. Both ends live in this process, so
  // both have to be closed when a child program starts.
  ASSERT_TRUE(raw.ask(proto::Hello{1, 1, "client"}));
  EXPECT_EQ(velmo::test::socketsInheritedByChildren(), std::vector<std::string>{});
}

// A refusal still counts as a connect call, since the provider itself makes the decision, but no
// disconnect may follow it. With one refused and one served client the log ends at two connects
// and one disconnect.
TEST_F(CameraServiceTest, RefusedClientGetsTheProvidersReasonAndIsNotDisconnectedLater) {
  providerSource_.refuseClients(true);
  NSError error;
  EXPECT_EQ(CameraServiceClient::connect(kBundle, &error), nullptr);
  EXPECT_EQ(error.code, CameraServiceErrorRefused);
  EXPECT_EQ(error.localizedDescription, "No clients today");
  // A second client is served normally, and only it is disconnected.
  providerSource_.refuseClients(false);
  // Connects and leaves in one statement; destroying the client sends the bye that leads to the
  // disconnect awaited next.
  connectClient().reset();
  ASSERT_TRUE(log_.waitFor("disconnect " + kSelf));
  EXPECT_EQ(log_.count("connect " + kSelf), 2u);
  EXPECT_EQ(log_.count("disconnect " + kSelf), 1u);
}

TEST_F(CameraServiceTest, ListsDevicesStreamsAndFormats) {
  auto client = connectClient();
  NSError error;
  // Only the model is asked for. The transport type exists too, as the property test shows, but
  // must be absent here because it was not requested.
  const auto devices = client->devices({CMIOExtensionPropertyDeviceModel}, &error);
  ASSERT_TRUE(devices) << error.localizedDescription;
  ASSERT_EQ(devices->size(), 1u);
  const auto& device = devices->front();
  EXPECT_EQ(device.deviceID, deviceID_);
  EXPECT_EQ(device.name, "Camera (Velmo Rooom Device)");
  EXPECT_FALSE(device.legacyDeviceID);
  EXPECT_EQ(stringProperty(device.properties, CMIOExtensionPropertyDeviceModel), "VelmoRoomDevice Model");
  EXPECT_EQ(device.properties.count(CMIOExtensionPropertyDeviceTransportType), 0u);

  const auto streams = client->streams(deviceID_, &error);
  ASSERT_TRUE(streams) << error.localizedDescription;
  ASSERT_EQ(streams->size(), 1u);
  const auto& stream = streams->front();
  EXPECT_EQ(stream.streamID, streamID_);
  EXPECT_EQ(stream.name, "VelmoRoomDevice.Video");
  EXPECT_EQ(stream.direction, CMIOExtensionStreamDirection::source);
  EXPECT_EQ(stream.clockType, CMIOExtensionStreamClockType::hostTime);
  ASSERT_EQ(stream.formats.size(), 1u);
  const auto& format = stream.formats.front();
  EXPECT_EQ(format.mediaSubtype, k2vuy);
  EXPECT_EQ(format.width, static_cast<std::int32_t>(kWidth));
  EXPECT_EQ(format.height, static_cast<std::int32_t>(kHeight));
  EXPECT_EQ(fields(format.minFrameDuration), kSixtieth);
  EXPECT_EQ(fields(format.maxFrameDuration), kSixtieth);
  EXPECT_TRUE(format.validFrameDurations.empty());

  // A stream's id is a valid UUID but names no device, so the lookup fails with a message that
  // repeats the id asked for.
  EXPECT_FALSE(client->streams(streamID_, &error));
  EXPECT_EQ(error.localizedDescription, "No device " + uuidText(streamID_));
}

TEST_F(CameraServiceTest, PropertiesOfEachTarget) {
  auto client = connectClient();
  NSError error;
  using Target = CameraServiceClient::Target;
  const auto available = client->availableProperties(Target::stream, streamID_, &error);
  ASSERT_TRUE(available) << error.localizedDescription;
  EXPECT_EQ(*available, (CMIOExtensionPropertySet{CMIOExtensionPropertyStreamActiveFormatIndex,
                                                  CMIOExtensionPropertyStreamFrameDuration}));
  // There is just one provider, so its target needs no id and an empty one is passed.
  const auto provider = client->properties(Target::provider, {}, {CMIOExtensionPropertyProviderManufacturer}, &error);
  ASSERT_TRUE(provider);
  EXPECT_EQ(stringProperty(*provider, CMIOExtensionPropertyProviderManufacturer), "VelmoRoomDevice Manufacturer");
  // An empty request succeeds with an empty result; it does not mean "give me everything".
  const auto none = client->properties(Target::provider, {}, {}, &error);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto device = client->properties(Target::device, deviceID_, {CMIOExtensionPropertyDeviceTransportType}, &error);
  ASSERT_TRUE(device);
  EXPECT_EQ(integerProperty(*device, CMIOExtensionPropertyDeviceTransportType), 0x76697274);
  const auto stream = client->properties(Target::stream, streamID_, {CMIOExtensionPropertyStreamFrameDuration}, &error);
  ASSERT_TRUE(stream);
  const auto duration = timeProperty(*stream, CMIOExtensionPropertyStreamFrameDuration);
  ASSERT_TRUE(duration);
  EXPECT_EQ(fields(*duration), kSixtieth);
  EXPECT_EQ(stream->count(CMIOExtensionPropertyStreamActiveFormatIndex), 0u);
  // The id is looked up even when no property is asked for, so a device's id under the stream
  // target is an error and not an empty success.
  EXPECT_FALSE(client->properties(Target::stream, deviceID_, {}, &error));
  EXPECT_EQ(error.localizedDescription, "No stream " + uuidText(deviceID_));
}

// Sends values through the service and reads them from what the source recorded. The stream
// dictionary mixes an integer, a time and a string under a key without an accessor; the last must
// survive, as an extension may define properties of its own.
TEST_F(CameraServiceTest, SetPropertiesReachTheSources) {
  auto client = connectClient();
  NSError error;
  using Target = CameraServiceClient::Target;
  CMIOExtensionPropertyStateDictionary stream;
  setProperty(stream, CMIOExtensionPropertyStreamActiveFormatIndex, std::int64_t{2});
  setProperty(stream, CMIOExtensionPropertyStreamFrameDuration, CMTimeMake(1, 30));
  setProperty(stream, "com.example.unmodelled", std::string("kept"));
  ASSERT_TRUE(client->setProperties(Target::stream, streamID_, stream, &error)) << error.localizedDescription;
  const CMIOExtensionStreamProperties received(streamSource_->lastSet());
  EXPECT_EQ(received.activeFormatIndex(), 2);
  ASSERT_TRUE(received.frameDuration());
  EXPECT_EQ(fields(*received.frameDuration()), (TimeFields{1, 30, kCMTimeFlags_Valid}));
  EXPECT_EQ(stringProperty(received.propertiesDictionary(), "com.example.unmodelled"), "kept");

  CMIOExtensionPropertyStateDictionary device;
  setProperty(device, CMIOExtensionPropertyDeviceModel, std::string("Other"));
  ASSERT_TRUE(client->setProperties(Target::device, deviceID_, device, &error));
  EXPECT_EQ(CMIOExtensionDeviceProperties(deviceSource_.lastSet()).model(), "Other");

  CMIOExtensionPropertyStateDictionary provider;
  setProperty(provider, CMIOExtensionPropertyProviderName, std::string("Renamed"));
  // Here the refusal comes from the source: its text reaches the client as the error, and the
  // count of one below shows that the call got through to it.
  EXPECT_FALSE(client->setProperties(Target::provider, {}, provider, &error));
  EXPECT_EQ(error.code, CameraServiceErrorRefused);
  EXPECT_EQ(error.localizedDescription, "The provider name is read-only");
  EXPECT_EQ(log_.count("setProviderProperties"), 1u);
}

// The stream counts its subscribers, and the source hears only of the changes from 0 to 1 and from
// 1 to 0. Here the count goes 2, then 1, stays 1 on a repeated stop, and ends at 0.
TEST_F(CameraServiceTest, TheSourceStartsForTheFirstClientAndStopsAfterTheLast) {
  auto first = connectClient();
  auto second = connectClient();
  NSError error;
  ASSERT_TRUE(first->startStream(streamID_, &error)) << error.localizedDescription;
  ASSERT_TRUE(first->startStream(streamID_, &error));  // again: nothing more reaches the source
  ASSERT_TRUE(second->startStream(streamID_, &error));
  EXPECT_EQ(log_.count("startStream"), 1u);
  // Each client is still asked about.
  EXPECT_EQ(log_.count("authorizedToStartStream " + kSelf), 2u);
  EXPECT_EQ(stream_->subscriberCount(), 2u);

  ASSERT_TRUE(first->stopStream(streamID_, &error));
  EXPECT_EQ(log_.count("stopStream"), 0u);
  // A second stop from the same client must not use up the other client's share. If it did, the
  // count would reach 0 and the source would stop while the second client still streams.
  EXPECT_FALSE(first->stopStream(streamID_, &error));
  EXPECT_EQ(error.localizedDescription, "The client has not started stream " + uuidText(streamID_));
  EXPECT_EQ(log_.count("stopStream"), 0u);
  EXPECT_EQ(stream_->subscriberCount(), 1u);
  ASSERT_TRUE(second->stopStream(streamID_, &error));
  EXPECT_EQ(log_.count("stopStream"), 1u);
  EXPECT_EQ(stream_->subscriberCount(), 0u);

  // A new first client starts the source anew.
  ASSERT_TRUE(first->startStream(streamID_, &error));
  EXPECT_EQ(log_.count("startStream"), 2u);
}

// How a client can leave a stream it started.
enum class Leaving { stop, bye, hangUp };

// One way of leaving combined with one order of starting. The order is varied because the client
// that started the source must not matter more than one that joined later.
struct TwoClientsCase {
  const char* name;
  Leaving how;
  bool leaverStartsFirst;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on a failure instead of
// the raw bytes of the struct.
void PrintTo(const TwoClientsCase& c, std::ostream* os) { *os << c.name; }

class CameraServiceTwoClientsTest : public CameraServiceTest, public ::testing::WithParamInterface<TwoClientsCase> {};

// Two clients stream and one leaves in the way the case names. The source must keep running for
// the other, then stop exactly once when that one stops. The final disconnects must not add
// another stop.
TEST_P(CameraServiceTwoClientsTest, OneClientLeavingNeverStopsTheStreamForTheOther) {
  const TwoClientsCase& c = GetParam();
  NSError error;
  std::unique_ptr<CameraServiceClient> stayer;
  std::unique_ptr<CameraServiceClient> leaver;
  std::unique_ptr<RawCameraClient> rawLeaver;  // one that hangs up without a bye, as a killed one does
  // An ASSERT inside a lambda returns from the lambda alone, not from the test. The subscriber
  // check after both starts catches a start that failed here.
  auto startLeaver = [&] {
    if (c.how == Leaving::hangUp) {
      rawLeaver = streamingRawClient();
    } else {
      leaver = connectClient();
      ASSERT_TRUE(leaver->startStream(streamID_, &error)) << error.localizedDescription;
    }
  };
  auto startStayer = [&] {
    stayer = connectClient();
    ASSERT_TRUE(stayer->startStream(streamID_, &error)) << error.localizedDescription;
  };
  if (c.leaverStartsFirst) {
    startLeaver();
    startStayer();
  } else {
    startStayer();
    startLeaver();
  }
  ASSERT_EQ(stream_->subscriberCount(), 2u);

  switch (c.how) {
    case Leaving::stop:
      ASSERT_TRUE(leaver->stopStream(streamID_, &error)) << error.localizedDescription;
      break;
    case Leaving::bye:
      // Leaving without a stop is handled by the service in its own time, so the test waits for
      // the disconnect entry. The stop case needs no wait, as its answer arrives after the work is
      // done.
      leaver.reset();
      ASSERT_TRUE(log_.waitFor("disconnect " + kSelf));
      break;
    case Leaving::hangUp:
      rawLeaver.reset();
      ASSERT_TRUE(log_.waitFor("disconnect " + kSelf));
      break;
  }
  EXPECT_EQ(log_.count("startStream"), 1u);
  EXPECT_EQ(log_.count("stopStream"), 0u);
  EXPECT_EQ(stream_->subscriberCount(), 1u);
  // The one left streams on.
  const auto pixels = makePixelBuffer(0x3C);
  const auto sample = makeSample(pixels.get());
  // The last argument is the sample's host time; the 7 is looked for on the receiving side to show
  // that this very sample arrived.
  ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 7));
  const auto received = stayer->nextSample(10s, &error);
  ASSERT_TRUE(received) << error.localizedDescription;
  EXPECT_EQ(received->hostTimeInNanoseconds, 7u);

  // Its stop is the last one: the source stops, once.
  ASSERT_TRUE(stayer->stopStream(streamID_, &error)) << error.localizedDescription;
  EXPECT_EQ(log_.count("stopStream"), 1u);
  EXPECT_EQ(stream_->subscriberCount(), 0u);
  // Depending on the case the leaver may already be gone, and resetting an empty pointer does
  // nothing. Either way two clients were connected, so two disconnects are awaited before the last
  // count.
  stayer.reset();
  leaver.reset();
  ASSERT_TRUE(log_.waitFor("disconnect " + kSelf, 2));
  EXPECT_EQ(log_.count("stopStream"), 1u);
}

// Three ways of leaving times two orders of starting, six cases in all. A new way of leaving needs
// both of its orders here.
INSTANTIATE_TEST_SUITE_P(EveryOrder, CameraServiceTwoClientsTest,
                         ::testing::Values(TwoClientsCase{"LaterStops", Leaving::stop, false},
                                           TwoClientsCase{"FirstStops", Leaving::stop, true},
                                           TwoClientsCase{"LaterSaysBye", Leaving::bye, false},
                                           TwoClientsCase{"FirstSaysBye", Leaving::bye, true},
                                           TwoClientsCase{"LaterHangsUp", Leaving::hangUp, false},
                                           TwoClientsCase{"FirstHangsUp", Leaving::hangUp, true}),
                         [](const ::testing::TestParamInfo<TwoClientsCase>& info) {
                           // GoogleTest uses this as the suffix of the test's name, so the names
                           // must be unique and free of spaces.
                           return std::string(info.param.name);
                         });

// A start that the source refuses must leave no trace in the subscriber count. If it did, the next
// client would count as the second, the source would not be asked again, and the last stop would
// not reach it.
TEST_F(CameraServiceTest, AStartTheSourceRefusesCountsNoClient) {
  auto refused = connectClient();
  auto later = connectClient();
  NSError error;
  streamSource_->refuseStart(true);
  EXPECT_FALSE(refused->startStream(streamID_, &error));
  EXPECT_EQ(error.localizedDescription, "The camera is busy");
  EXPECT_FALSE(refused->stopStream(streamID_, &error));
  EXPECT_EQ(error.localizedDescription, "The client has not started stream " + uuidText(streamID_));

  // The next client is the first again: its start reaches the source, and
  // its stop, the only one that counts, stops it.
  streamSource_->refuseStart(false);
  ASSERT_TRUE(later->startStream(streamID_, &error)) << error.localizedDescription;
  // Both attempts are counted: the refused one and the one that worked.
  EXPECT_EQ(log_.count("startStream"), 2u);
  // The refused client leaves while the other streams. Its going must not take a share it never
  // had, so the source is not stopped.
  refused.reset();
  ASSERT_TRUE(log_.waitFor("disconnect " + kSelf));
  EXPECT_EQ(log_.count("stopStream"), 0u);
  ASSERT_TRUE(later->stopStream(streamID_, &error)) << error.localizedDescription;
  EXPECT_EQ(log_.count("stopStream"), 1u);
}

// Covers two points at which a start can fail: authorization is denied before the source is asked
// to start, or the source itself refuses. In neither case may a stop follow when the client goes.
TEST_F(CameraServiceTest, UnauthorizedOrFailedStartReachesNoFurther) {
  auto client = connectClient();
  NSError error;
  streamSource_->deny(::getpid());
  EXPECT_FALSE(client->startStream(streamID_, &error));
  EXPECT_EQ(error.localizedDescription, "The client is not authorized to start the stream");
  EXPECT_EQ(log_.count("startStream"), 0u);

  // A second stream with a source of its own is needed because the fixture's source now denies
  // this process. Both sources write to the same log, so the stop count below covers both.
  auto other = std::make_unique<FakeStreamSource>(log_, format_);
  other->refuseStart(true);
  auto streamID = cf::adopt(CFUUIDCreate(kCFAllocatorDefault));
  auto busy = std::make_shared<CMIOExtensionStream>("Busy", streamID.get(), CMIOExtensionStreamDirection::source,
                                                    CMIOExtensionStreamClockType::hostTime, *other);
  // The stream is added while the service is running and the client connected, and the client can
  // address it at once.
  ASSERT_TRUE(device_->addStream(busy, &error));
  EXPECT_FALSE(client->startStream(toWire(busy->streamID()), &error));
  EXPECT_EQ(error.localizedDescription, "The camera is busy");
  EXPECT_EQ(busy->subscriberCount(), 0u);
  // Its stop is not forwarded when the client goes: it never started.
  client.reset();
  ASSERT_TRUE(log_.waitFor("disconnect " + kSelf));
  EXPECT_EQ(log_.count("stopStream"), 0u);
  CMIOExtensionProvider::stopService(provider_);  // before `other` goes
}

// One send has to reach both clients with the same metadata and the same memory. The inode shows
// that the file is the same, and a write by the sender after delivery shows that the received
// mapping is live.
TEST_F(CameraServiceTest, SamplesReachTwoClientsThroughTheSameSharedMemory) {
  auto first = connectClient();
  auto second = connectClient();
  NSError error;
  ASSERT_TRUE(first->startStream(streamID_, &error));
  ASSERT_TRUE(second->startStream(streamID_, &error));

  const auto pixels = makePixelBuffer(0x5A);
  const auto sample = makeSample(pixels.get());
  ASSERT_TRUE(sample);
  ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagTime, 123456789));
  const ino_t senderInode = inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(pixels.get()));
  // Rules out the failure value first, since otherwise failed lookups on both sides would match as
  // 0 and look like sharing.
  ASSERT_NE(senderInode, 0u);

  auto a = first->nextSample(10s, &error);
  ASSERT_TRUE(a) << error.localizedDescription;
  auto b = second->nextSample(10s, &error);
  ASSERT_TRUE(b) << error.localizedDescription;
  // Iterates over pointers because a received sample owns a descriptor and is not to be copied;
  // the list would otherwise need copies of both.
  for (const CameraServiceSample* s : {&*a, &*b}) {
    EXPECT_EQ(s->streamID, streamID_);
    EXPECT_EQ(s->mediaSubtype, k2vuy);
    EXPECT_EQ(s->width, static_cast<std::int32_t>(kWidth));
    EXPECT_EQ(s->height, static_cast<std::int32_t>(kHeight));
    EXPECT_EQ(s->bytesPerRow, CVPixelBufferGetBytesPerRow(pixels.get()));
    EXPECT_EQ(s->dataSize, CVPixelBufferGetDataSize(pixels.get()));
    EXPECT_EQ(s->hostTimeInNanoseconds, 123456789u);
    EXPECT_EQ(s->discontinuityFlags, CMIOExtensionStreamDiscontinuityFlagTime);
    EXPECT_EQ(fields(s->presentationTimeStamp), fields(CMSampleBufferGetPresentationTimeStamp(sample.get())));
    // makeSample gave no duration, and it has to arrive as invalid rather than as some made-up
    // value.
    EXPECT_FALSE(CMTIME_IS_VALID(s->duration));
    EXPECT_GE(s->receivedHostTime, s->hostTimeInNanoseconds);
    EXPECT_EQ(inodeOf(s->surface.get()), senderInode);  // the very memory, not a copy
    ASSERT_TRUE(s->pixelBuffer);
    EXPECT_EQ(CVPixelBufferGetWidth(s->pixelBuffer.get()), kWidth);
    // The mapping is read-only: a lock for writing is refused, not a fault waiting to happen.
    EXPECT_EQ(CVPixelBufferLockBaseAddress(s->pixelBuffer.get(), 0), kCVReturnInvalidArgument);
  }
  // The number belongs to the sample sent, not to the connection, so both clients see the same
  // one.
  EXPECT_EQ(a->sequenceNumber, b->sequenceNumber);
  const auto bytes = pixelBytes(a->pixelBuffer.get());
  EXPECT_EQ(bytes, pixelBytes(b->pixelBuffer.get()));
  EXPECT_EQ(bytes, pixelBytes(pixels.get()));
  // The client's mapping sees what the sender writes afterwards: shared, not copied.
  CVPixelBufferLockBaseAddress(pixels.get(), 0);
  // Changes one byte from the 0x5A fill to 0x11 after both clients have their pictures. A copy
  // taken on the way would still show 0x5A.
  static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddress(pixels.get()))[0] = 0x11;
  CVPixelBufferUnlockBaseAddress(pixels.get(), 0);
  EXPECT_EQ(pixelBytes(a->pixelBuffer.get())[0], 0x11);
}

// Uses a fresh buffer's inode to see whether the sender's earlier memory came back. With the
// client's picture released the same inode returns; with it kept, a new one must be used, or the
// client would see its picture overwritten.
TEST_F(CameraServiceTest, MemoryIsReusedOnlyAfterEveryReceiverReleasedThePicture) {
  auto client = connectClient();
  NSError error;
  ASSERT_TRUE(client->startStream(streamID_, &error));
  struct Case {
    bool clientKeepsThePicture;
    bool reused;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.clientKeepsThePicture ? "kept" : "released");
    auto pixels = makePixelBuffer(7);
    const ino_t sent = inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(pixels.get()));
    {
      // The inner scope ends the sample's hold on the picture. Otherwise the sample itself could
      // keep the memory in use and the released case would fail.
      const auto sample = makeSample(pixels.get());
      ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 1));
    }
    auto received = client->nextSample(10s, &error);
    ASSERT_TRUE(received) << error.localizedDescription;
    // In the kept case `received` lives until the end of the iteration, so it still holds the
    // picture when the next buffer is made.
    if (!c.clientKeepsThePicture) received.reset();
    // A request answered means the service read everything sent before it.
    ASSERT_TRUE(client->devices({}, &error));
    // The sender's own reference has to go as well, so that the client's hold is the one thing
    // that differs between the two cases.
    pixels.reset();
    auto next = makePixelBuffer(8);
    EXPECT_EQ(inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(next.get())) == sent, c.reused);
  }
}

// Forty pictures are sent, each made and dropped in turn, and the asking client's samples must all
// lie in the set of surfaces announced with the first. A second client that did not ask receives
// the same pictures alongside.
TEST_F(CameraServiceTest, AClientThatAsksIsToldTheStreamsSurfacesAndItsSamplesComeInThem) {
  auto asking = connectClient();
  auto plain = connectClient();  // never asks: it streams as it always did
  NSError error;
  // The wish is stated before the start, so it is known to the service when the first sample goes
  // out.
  ASSERT_TRUE(asking->wantStreamSurfaces(&error)) << error.localizedDescription;
  ASSERT_TRUE(asking->startStream(streamID_, &error)) << error.localizedDescription;
  ASSERT_TRUE(plain->startStream(streamID_, &error)) << error.localizedDescription;
  EXPECT_FALSE(asking->streamSurfaces(streamID_, 50ms, &error)) << "told before any sample";

  std::set<ino_t> told;
  std::size_t surfaceSize = 0;
  for (std::uint8_t i = 0; i < 40; ++i) {
    {
      // As a camera does: a fresh buffer per picture, released once sent.
      auto pixels = makePixelBuffer(i);
      const auto sample = makeSample(pixels.get());
      ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, i));
    }
    if (i == 0) {
      // The surfaces come with the first sample, not with the start; the short wait above came
      // back empty.
      auto surfaces = asking->streamSurfaces(streamID_, 10s, &error);
      ASSERT_TRUE(surfaces) << error.localizedDescription;
      EXPECT_EQ(surfaces->surfaces.size(), CameraServiceSession::kDefaultStreamSurfaces);
      surfaceSize = surfaces->surfaceSize;
      for (const auto& fd : surfaces->surfaces) told.insert(inodeOf(fd.get()));
      // A set drops duplicates, so equal sizes mean that no surface was listed twice.
      EXPECT_EQ(told.size(), surfaces->surfaces.size()) << "each surface once";
      EXPECT_FALSE(asking->streamSurfaces(streamID_, 0ms, &error)) << "handed over once";
    }
    for (auto* client : {asking.get(), plain.get()}) {
      auto received = client->nextSample(10s, &error);
      ASSERT_TRUE(received) << error.localizedDescription;
      // Each picture is filled with its index, so a surface reused too early would show the bytes
      // of another picture.
      EXPECT_EQ(pixelBytes(received->pixelBuffer.get()), std::vector<std::uint8_t>(received->dataSize, i));
      if (client == asking.get()) {
        EXPECT_TRUE(told.count(inodeOf(received->surface.get()))) << "sample " << int(i) << " in another surface";
        struct stat st {};
        ASSERT_EQ(::fstat(received->surface.get(), &st), 0);
        // The announced size is that of the whole memory file, which can be larger than the
        // picture's data; that is why fstat is compared and not the sample's data size.
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), surfaceSize);
      }
    }
    // Both released: a request answered means the service read the releases.
    ASSERT_TRUE(asking->devices({}, &error));
    ASSERT_TRUE(plain->devices({}, &error));
  }

  // A start after a stop is told again, the same surfaces.
  ASSERT_TRUE(asking->stopStream(streamID_, &error));
  ASSERT_TRUE(asking->startStream(streamID_, &error));
  {
    auto pixels = makePixelBuffer(99);
    const auto sample = makeSample(pixels.get());
    ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 99));
  }
  auto again = asking->streamSurfaces(streamID_, 10s, &error);
  ASSERT_TRUE(again) << error.localizedDescription;
  std::set<ino_t> toldAgain;
  for (const auto& fd : again->surfaces) toldAgain.insert(inodeOf(fd.get()));
  // Compared by inode as a set, because the descriptors received the second time are new numbers
  // and their order is not part of the promise.
  EXPECT_EQ(toldAgain, told);
}

TEST_F(CameraServiceTest, AClientThatAsksForACountIsToldThatManySurfaces) {
  // A stream's working set only grows, so the counts go up.
  for (const std::uint32_t count : {1u, 2u, proto::kMaxStreamSurfaces}) {
    SCOPED_TRACE(count);
    // A new client per count, each gone at the end of its round, so every wish is made on a
    // connection that has not asked before.
    auto asking = connectClient();
    NSError error;
    ASSERT_TRUE(asking->wantStreamSurfaces(&error, count)) << error.localizedDescription;
    ASSERT_TRUE(asking->startStream(streamID_, &error)) << error.localizedDescription;
    {
      auto pixels = makePixelBuffer(static_cast<std::uint8_t>(count));
      const auto sample = makeSample(pixels.get());
      ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, count));
    }
    auto surfaces = asking->streamSurfaces(streamID_, 10s, &error);
    ASSERT_TRUE(surfaces) << error.localizedDescription;
    // The number told is the number wished for, even when it is 1; it is not raised to the
    // default.
    EXPECT_EQ(surfaces->surfaces.size(), count);
    ASSERT_TRUE(asking->stopStream(streamID_, &error));
  }
}

// The library checks the count itself and reports an invalid argument. The limit is 8, so 9 is the
// smallest count refused.
TEST_F(CameraServiceTest, AClientCannotAskForMoreSurfacesThanCanBeTold) {
  auto asking = connectClient();
  NSError error;
  EXPECT_FALSE(asking->wantStreamSurfaces(&error, proto::kMaxStreamSurfaces + 1));
  EXPECT_EQ(error.code, CameraServiceErrorInvalidArgument);
  EXPECT_NE(error.localizedDescription.find("at most 8"), std::string::npos) << error.localizedDescription;
  // Nothing was sent: the connection serves on.
  EXPECT_TRUE(asking->devices({}, &error)) << error.localizedDescription;
}

TEST_F(CameraServiceTest, AClientThatDoesNotAskIsNeverSentSurfaces) {
  auto raw = streamingRawClient();
  {
    auto pixels = makePixelBuffer(3);
    const auto sample = makeSample(pixels.get());
    ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 1));
  }
  std::vector<UniqueFd> fds;
  // The first message after the start must already be the sample. Announced surfaces would have
  // come here instead, with more than this one descriptor possible.
  const auto message = raw->receive(10s, &fds);
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::holds_alternative<proto::Sample>(*message)) << proto::typeName(proto::typeOf(*message));
  EXPECT_EQ(fds.size(), 1u);
}

TEST_F(CameraServiceTest, AskingForSurfacesBeforeHelloDropsTheClient) {
  RawCameraClient raw(socketPath());
  // Unlike a request, this message has no reply to wait for, so the closed connection is how the
  // outcome is seen.
  ASSERT_TRUE(raw.sendMessage(proto::WantStreamSurfaces{}));
  EXPECT_TRUE(raw.waitClosed());
}

// A camera may send before anyone watches: the send succeeds but is not counted as sent. With one
// client streaming and one merely connected, the count becomes 1 and not 2.
TEST_F(CameraServiceTest, SamplesGoOnlyToClientsThatStreamAndSendWorksWithoutAny) {
  const auto pixels = makePixelBuffer(1);
  const auto sample = makeSample(pixels.get());
  EXPECT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 1));
  EXPECT_EQ(stream_->sentSampleCount(), 0u);
  auto watcher = connectClient();
  auto streamer = connectClient();
  NSError error;
  ASSERT_TRUE(streamer->startStream(streamID_, &error));
  ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 2));
  ASSERT_TRUE(streamer->nextSample(10s, &error));
  EXPECT_EQ(stream_->subscriberCount(), 1u);
  // The streaming client already has the sample by now, so this short wait is enough to show that
  // nothing was queued for the watcher.
  EXPECT_FALSE(watcher->nextSample(200ms, &error));
  EXPECT_EQ(error.code, CameraServiceErrorTimedOut);
  EXPECT_EQ(stream_->sentSampleCount(), 1u);
}

TEST_F(CameraServiceTest, SampleWithoutSharedMemoryIsRefusedWithALogLine) {
  os::LogCapture capture;
  auto client = connectClient();
  NSError error;
  ASSERT_TRUE(client->startStream(streamID_, &error));
  const auto pixels = makePixelBuffer(7, false);
  const auto sample = makeSample(pixels.get());
  // Descriptors are how pictures reach clients, and this one has none to pass. The failure is
  // reported to the sender and the client sees nothing.
  EXPECT_FALSE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 1));
  EXPECT_FALSE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 2));
  // One line for the run of failures, not one per tick.
  EXPECT_EQ(capture.count("CMIOExtensionStream: sample not sent on stream \"VelmoRoomDevice.Video\": "
                          "the pixel buffer is not IOSurface-backed"),
            1u);
  EXPECT_FALSE(client->nextSample(200ms, &error));
}

// The source must hear of the stop before the provider hears of the disconnect, so that it never
// runs for a client already reported gone. The last two log entries are checked for that order.
TEST_F(CameraServiceTest, ClientThatGoesMidStreamHasItsStreamStoppedAndIsDisconnected) {
  auto client = connectClient();
  NSError error;
  ASSERT_TRUE(client->startStream(streamID_, &error));
  client.reset();  // bye, without a stop
  ASSERT_TRUE(log_.waitFor("disconnect " + kSelf));
  EXPECT_EQ(log_.count("stopStream"), 1u);
  const auto calls = log_.calls();
  EXPECT_EQ(calls.back(), "disconnect " + kSelf);
  EXPECT_EQ(calls[calls.size() - 2], "stopStream");
  EXPECT_EQ(stream_->subscriberCount(), 0u);

  // Without a bye either: the socket just closes.
  auto raw = streamingRawClient();
  raw.reset();
  // The count covers the whole test, so the second departure is awaited as the second entry;
  // waiting for one would return at once.
  ASSERT_TRUE(log_.waitFor("disconnect " + kSelf, 2));
  EXPECT_EQ(log_.count("stopStream"), 2u);
}

TEST_F(CameraServiceTest, StoppingTheServiceEndsEveryClient) {
  auto client = connectClient();
  NSError error;
  ASSERT_TRUE(client->startStream(streamID_, &error));
  // The first client check after this needs no wait: stopService returns after the stop and the
  // disconnect have been delivered. The socket file is gone by then too.
  CMIOExtensionProvider::stopService(provider_);
  // Everything has been called by the time stopService returns.
  EXPECT_EQ(log_.count("stopStream"), 1u);
  EXPECT_EQ(log_.count("disconnect " + kSelf), 1u);
  struct stat st {};
  EXPECT_NE(::lstat(socketPath().c_str(), &st), 0);
  // The closed connection ends the wait with its own error code, which lets a caller tell a
  // stopped service from a mere lack of samples.
  EXPECT_FALSE(client->nextSample(10s, &error));
  EXPECT_EQ(error.code, CameraServiceErrorClosed);
  EXPECT_EQ(provider_->serviceSocketPath(), "");
}

TEST_F(CameraServiceTest, EverySourceCallRunsOnTheClientQueue) {
  auto client = connectClient();
  NSError error;
  ASSERT_TRUE(client->devices({CMIOExtensionPropertyDeviceModel}, &error));
  ASSERT_TRUE(client->startStream(streamID_, &error));
  client.reset();
  ASSERT_TRUE(log_.waitFor("disconnect " + kSelf));
  // The framework's own queue, since the provider was given none.
  ASSERT_TRUE(provider_->clientQueue());
  // Compares the set of queues seen with a set of one, so a single call made on another thread or
  // queue would show up as a second entry.
  EXPECT_EQ(log_.queues(), std::set<const void*>{provider_->clientQueue().get()});

  // A queue of the extension's own is used as given.
  CallLog otherLog;
  FakeProviderSource otherSource(otherLog);
  // A second provider, on another bundle name and with its own log, keeps its calls apart from
  // those recorded on the framework's queue.
  const dispatch_queue_t queue = dispatch_queue_create("test.clientQueue", DISPATCH_QUEUE_SERIAL);
  auto other = std::make_shared<CMIOExtensionProvider>(otherSource, queue);
  EXPECT_EQ(other->clientQueue(), queue);
  ASSERT_TRUE(CMIOExtensionProvider::startService(other, "com.example.OtherCamera", &error));
  // The client is a temporary that is destroyed at the end of this statement, so the disconnect
  // awaited next is already on its way.
  ASSERT_TRUE(CameraServiceClient::connect("com.example.OtherCamera", &error));
  ASSERT_TRUE(otherLog.waitFor("disconnect " + kSelf));
  EXPECT_EQ(otherLog.queues(), std::set<const void*>{queue.get()});
  // Stopped here because the source and log it calls are locals of this test and go out of scope
  // before the fixture's teardown.
  CMIOExtensionProvider::stopService(other);
}

// A live service keeps its socket, but a socket file without a listener must not block a new
// start, as a process that was killed leaves one behind.
TEST_F(CameraServiceTest, SecondServiceOnTheSameSocketIsRefusedAndAStaleOneReplaced) {
  FakeProviderSource otherSource(log_);
  auto other = std::make_shared<CMIOExtensionProvider>(otherSource, nullptr);
  NSError error;
  EXPECT_FALSE(CMIOExtensionProvider::startService(other, kBundle, &error));
  EXPECT_EQ(error.localizedDescription, "a camera service is running already at " + socketPath());

  // A socket file that nobody listens on any more is taken over.
  CMIOExtensionProvider::stopService(provider_);
  {
    // Binding creates the file, and closing the descriptor at the end of the scope does not remove
    // it. Nothing ever listened on it, so a connect is refused, which is what marks it as stale.
    UniqueFd stale(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the field is copied; the structure starts zeroed, so the path stays
    // terminated even if it were cut.
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  EXPECT_TRUE(CMIOExtensionProvider::startService(other, kBundle, &error)) << error.localizedDescription;
  EXPECT_TRUE(CameraServiceClient::connect(kBundle, &error)) << error.localizedDescription;
  CMIOExtensionProvider::stopService(other);
}

// One packet that must get its sender dropped, and the reason expected in the log. `helloFirst`
// says whether the sender introduces itself and streams before sending it.
struct Misbehaviour {
  const char* name;
  bool helloFirst;
  std::vector<std::uint8_t> packet;
  const char* reason;
};

// Dereferences the encoder's result unchecked, so it is meant for messages that are known to
// encode.
std::vector<std::uint8_t> bytesOf(const proto::Message& m) { return *proto::encode(m); }

// Derives the bad packets from valid ones, so that each breaks one rule and the log can name it.
// The cases go from framing (size, magic number, length) to well-formed messages sent at the wrong
// time.
std::vector<Misbehaviour> misbehaviours() {
  auto start = bytesOf(proto::StartStream{3, {}});
  auto truncated = start;
  // The start message has a body of 20 bytes. Cutting 5 leaves 15 while the header still says 20,
  // which is the mismatch the expected text names.
  truncated.resize(truncated.size() - 5);
  auto oversizedLength = start;
  // Bytes 8 to 11 of the header hold the body length, lowest byte first. FF FF FF 7F reads as
  // 2147483647, the largest positive 32-bit value, far above the allowed 65524.
  oversizedLength[8] = 0xFF;
  oversizedLength[9] = 0xFF;
  oversizedLength[10] = 0xFF;
  oversizedLength[11] = 0x7F;
  auto huge = bytesOf(proto::Result{1, true, std::string(100, 'x')});
  // Padding with zeros keeps the valid start of the message, so size is what the packet is dropped
  // for. The 65536 limit covers the whole packet; 65524 for the body leaves 12 bytes for the
  // header.
  huge.resize(70000, 0);
  return {
      {"garbage", true, std::vector<std::uint8_t>(64, 0xEE), "bad magic number"},
      {"garbage before hello",
       false,
       {'G', 'E', 'T', ' ', '/', '\r', '\n'},
       "message of 7 bytes is shorter than its header"},
      {"truncated message", true, truncated, "body length 20 does not match the 15 bytes received"},
      {"oversized length", true, oversizedLength, "body length 2147483647 exceeds the maximum of 65524"},
      {"oversized packet", true, huge, "message of 70000 bytes exceeds the maximum of 65536"},
      {"request before hello", false, start, "request before hello"},
      {"second hello", true, bytesOf(proto::Hello{4, 0, "again"}), "second hello"},
      {"a reply instead of a request", true, bytesOf(proto::Result{1, true, ""}), "unexpected result message"},
  };
}

// Each misbehaving client gets its own connection, while one good client streams throughout. After
// every drop a sample is sent to show that the stream was neither stopped nor upset.
TEST_F(CameraServiceTest, MisbehavingClientIsDroppedWhileAnotherKeepsReceiving) {
  os::LogCapture capture;
  auto good = connectClient();
  NSError error;
  ASSERT_TRUE(good->startStream(streamID_, &error));
  const auto pixels = makePixelBuffer(3);
  const auto sample = makeSample(pixels.get());
  std::size_t disconnects = 0;
  for (const auto& m : misbehaviours()) {
    SCOPED_TRACE(m.name);
    RawCameraClient bad(socketPath());
    ASSERT_TRUE(bad.connected());
    if (m.helloFirst) {
      ASSERT_TRUE(bad.ask(proto::Hello{1, 0, "bad"}));
      ASSERT_TRUE(bad.ask(proto::StartStream{2, streamID_}));
      // Clients that said no hello were never announced to the provider, so they add no
      // disconnect. The total to wait for grows only in this branch.
      ++disconnects;
    }
    ASSERT_TRUE(bad.sendBytes(m.packet));
    EXPECT_TRUE(bad.waitClosed());
    EXPECT_TRUE(capture.waitFor("CMIOExtensionProvider: dropping camera client (pid " + kSelf + "): " + m.reason));
    // Its going is over, and left the stream running for the good one.
    ASSERT_TRUE(log_.waitFor("disconnect " + kSelf, disconnects));
    EXPECT_EQ(log_.count("stopStream"), 0u);

    ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 5));
    const auto received = good->nextSample(10s, &error);
    ASSERT_TRUE(received) << error.localizedDescription;
    EXPECT_EQ(pixelBytes(received->pixelBuffer.get()), pixelBytes(pixels.get()));
  }
  // The good client is the one subscriber left, so the dropped clients that had started the stream
  // were taken off the count.
  EXPECT_EQ(stream_->subscriberCount(), 1u);
}

TEST_F(CameraServiceTest, ClientSendingDescriptorsIsDropped) {
  os::LogCapture capture;
  RawCameraClient bad(socketPath());
  ASSERT_TRUE(bad.ask(proto::Hello{1, 0, "bad"}));
  // The bytes are a valid request from a client that has said hello, so the descriptor sent along
  // with them is the one thing wrong.
  const auto bytes = bytesOf(proto::ListDevices{2, {}});
  int error = 0;
  ASSERT_EQ(sendPacket(bad.fd(), bytes, 0, &error), PacketStatus::done);
  EXPECT_TRUE(bad.waitClosed());
  EXPECT_TRUE(
      capture.waitFor("CMIOExtensionProvider: dropping camera client (pid " + kSelf + "): it sent file descriptors"));
  ASSERT_TRUE(log_.waitFor("disconnect " + kSelf));
}

// The sender waits for no one: each send succeeds while the slow client leaves its socket unread.
// What does not fit is dropped oldest first, and the running count in later samples tells the
// client how many it missed.
TEST_F(CameraServiceTest, SlowClientNeverBlocksSendAndLosesOnlyItsOldestSamples) {
  auto slow = streamingRawClient();  // never reads until the end
  auto good = connectClient();
  NSError error;
  ASSERT_TRUE(good->startStream(streamID_, &error));
  const auto pixels = makePixelBuffer(9);
  const auto sample = makeSample(pixels.get());
  constexpr std::uint64_t kSamples = 600;  // far more than the kernel queue and the outbox hold
  std::uint64_t first = 0;
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, i));
    const auto received = good->nextSample(10s, &error);
    ASSERT_TRUE(received) << error.localizedDescription;
    // Sequence numbers are compared relative to the first one seen, so the test does not depend on
    // where the service starts counting.
    if (i == 0) first = received->sequenceNumber;
    // The good client misses nothing.
    ASSERT_EQ(received->sequenceNumber, first + i);
    ASSERT_EQ(received->droppedByService, 0u);
  }
  // The slow one gets what was queued, then, as it releases them, the
  // newest; every sample is either received or counted as dropped.
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t last = 0;
  // Ends at the newest sample, which must arrive because the oldest are dropped. The drop count is
  // a running total, so it may stay or grow but not fall.
  while (last != first + kSamples - 1) {
    const auto message = slow->receive();
    ASSERT_TRUE(message);
    const auto& s = std::get<proto::Sample>(*message);
    ASSERT_GE(s.droppedSamples, dropped);
    dropped = s.droppedSamples;
    last = s.sequenceNumber;
    ++received;
    // The release is what lets the service send more; without it the client would reach its limit
    // of unreleased samples and the newest would not come.
    ASSERT_TRUE(slow->sendMessage(proto::ReleaseSample{s.streamID, s.sequenceNumber}));
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(received, kSamples);
  // Adds up only because the slow client was streaming before the first send. If, say, 50 samples
  // were received, the last one would have to report 550 dropped.
  EXPECT_EQ(received + dropped, kSamples);
}

// A client that reads but does not release must not make the sender allocate without end. The
// distinct inodes the sender used are counted over 200 pictures and compared with what the limits
// allow.
TEST_F(CameraServiceTest, ClientThatNeverReleasesHoldsBoundedMemoryWhileAnotherStreamsOn) {
  os::LogCapture capture;
  auto hoarder = streamingRawClient();  // reads every sample, keeps its picture, never releases
  auto good = connectClient();
  NSError error;
  ASSERT_TRUE(good->startStream(streamID_, &error));
  constexpr std::uint64_t kSamples = 200;
  std::set<ino_t> surfaces;  // the shared memory the sender had to use
  std::vector<proto::Sample> hoarded;
  std::vector<UniqueFd> kept;
  std::uint64_t first = 0;
  for (std::uint64_t i = 0; i < kSamples; ++i) {
    {
      // As a pump makes its pictures: from the reused surfaces when one came back.
      const auto pixels = makePixelBuffer(static_cast<std::uint8_t>(i));
      surfaces.insert(inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(pixels.get())));
      const auto sample = makeSample(pixels.get());
      ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, i));
    }
    auto received = good->nextSample(10s, &error);
    ASSERT_TRUE(received) << error.localizedDescription;
    if (i == 0) first = received->sequenceNumber;
    ASSERT_EQ(received->sequenceNumber, first + i);
    ASSERT_EQ(received->droppedByService, 0u);
    received.reset();
    // A request answered means the service read the release before it.
    ASSERT_TRUE(good->devices({}, &error));
    std::vector<UniqueFd> fds;
    // Drains what has arrived without waiting and keeps the descriptors open, so the hoarder
    // really holds the memory while it withholds its releases.
    while (auto message = hoarder->receive(0ms, &fds)) {
      hoarded.push_back(std::get<proto::Sample>(*message));
      for (auto& fd : fds) kept.push_back(std::move(fd));
    }
  }
  // Delivery stops at the limit of unreleased samples, 16 as the log line below says, although 200
  // were sent.
  EXPECT_EQ(hoarded.size(), CameraServiceSession::kMaxUnreleasedSamples);
  // What the hoarder holds, what waits for it, and the one in flight.
  EXPECT_LE(surfaces.size(),
            CameraServiceSession::kMaxUnreleasedSamples + CameraServiceSession::kMaxPendingSamples + 2);
  EXPECT_TRUE(capture.waitFor("CMIOExtensionProvider: camera client (pid " + kSelf +
                              ") holds 16 samples it has not "
                              "released; sending it no more until it releases some"));

  // Once it releases, it gets the newest samples, with the count of those it missed.
  for (const auto& s : hoarded) ASSERT_TRUE(hoarder->sendMessage(proto::ReleaseSample{s.streamID, s.sequenceNumber}));
  kept.clear();
  std::uint64_t received = hoarded.size();
  std::uint64_t dropped = 0;
  std::uint64_t last = hoarded.back().sequenceNumber;
  // Nothing is released in this loop. The earlier releases made enough room for everything still
  // waiting, and the last of that is the newest sample.
  while (last != first + kSamples - 1) {
    const auto message = hoarder->receive();
    ASSERT_TRUE(message) << "the newest sample never came after the releases";
    const auto& s = std::get<proto::Sample>(*message);
    dropped = s.droppedSamples;
    last = s.sequenceNumber;
    ++received;
  }
  // The hoarder gets those it held at the limit plus those still queued for it. The rest must
  // appear in the drop count, so the two sums together account for every sample sent.
  EXPECT_EQ(received, CameraServiceSession::kMaxUnreleasedSamples + CameraServiceSession::kMaxPendingSamples);
  EXPECT_EQ(received + dropped, kSamples);
}

// A raw client that keeps surfaces: hello, KeepSurfaces, start.
std::unique_ptr<RawCameraClient> keepingRawClient(const std::string& path, const proto::Uuid& stream) {
  // KeepSurfaces goes out between hello and start. It has no reply, but messages on one socket are
  // read in order, so the answered start shows that it was taken in before streaming began.
  auto raw = std::make_unique<RawCameraClient>(path);
  EXPECT_TRUE(raw->connected());
  const auto hello = raw->ask(proto::Hello{1, 1, "keeping"});
  EXPECT_TRUE(hello && std::get<proto::HelloReply>(*hello).ok);
  EXPECT_TRUE(raw->sendMessage(proto::KeepSurfaces{}));
  const auto started = raw->ask(proto::StartStream{2, stream});
  EXPECT_TRUE(started && std::get<proto::Result>(*started).ok);
  return raw;
}

// A slot sample and the descriptors that came with it: one when the surface is new to the
// connection, none when the slot already names it.
struct Received {
  proto::SlotSample sample;
  std::vector<UniqueFd> fds;
};

// A timeout and a message of another type both come back as empty, so a plain sample sent to a
// keeping client fails the test.
std::optional<Received> receiveSlotSample(RawCameraClient& raw) {
  Received r;
  auto message = raw.receive(10s, &r.fds);
  if (!message || !std::holds_alternative<proto::SlotSample>(*message)) return std::nullopt;
  r.sample = std::get<proto::SlotSample>(*message);
  return r;
}

// Sends two surfaces in the order first, first, second, first, second. A descriptor is expected on
// the first and third step, where a surface is new; otherwise the slot number must be enough, and
// it must stay the same for the same surface.
TEST_F(CameraServiceTest, AKeptSurfaceIsSentOnceThenNamedBySlotAndANewConnectionGetsItAnew) {
  const auto first = makePixelBuffer(1);
  const auto second = makePixelBuffer(2);
  const ino_t firstInode = inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(first.get()));
  auto send = [&](CVPixelBufferRef pixels, std::uint64_t time) {
    const auto sample = makeSample(pixels);
    ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, time));
  };
  for (const char* connection : {"first connection", "second connection"}) {
    SCOPED_TRACE(connection);
    auto raw = keepingRawClient(socketPath(), streamID_);
    struct Step {
      CVPixelBufferRef pixels;
      bool descriptorExpected;
    };
    std::optional<std::uint32_t> slotOfFirst;
    for (const Step step : {Step{first.get(), true}, Step{first.get(), false}, Step{second.get(), true},
                            Step{first.get(), false}, Step{second.get(), false}}) {
      send(step.pixels, 1);
      auto r = receiveSlotSample(*raw);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->fds.size(), step.descriptorExpected ? 1u : 0u) << "sample " << r->sample.sample.sequenceNumber;
      if (step.descriptorExpected) {
        EXPECT_EQ(inodeOf(r->fds[0].get()), inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(step.pixels)));
      }
      if (step.pixels == first.get()) {
        // The first step uses the first surface, so its slot is known before the second surface is
        // compared with it.
        if (!slotOfFirst) slotOfFirst = r->sample.slot;
        EXPECT_EQ(r->sample.slot, *slotOfFirst);
      } else {
        EXPECT_NE(r->sample.slot, *slotOfFirst);
      }
      // Releasing the sample does not give up the slot: the surface is still named by number on
      // the following steps.
      ASSERT_TRUE(raw->sendMessage(
          proto::ReleaseSamples{{proto::ReleaseSample{r->sample.sample.streamID, r->sample.sample.sequenceNumber}},
                                0}));
    }
    // Makes sure the inode comparison above did not match two failed lookups, which would both
    // give 0.
    EXPECT_NE(firstInode, 0u);
    // Leaving frees the slots: the next connection is sent every surface anew.
  }
}

// What has been sent is tracked per connection. The first round gives both keeping clients a
// descriptor, the next two give them none, and the plain client gets one in all three.
TEST_F(CameraServiceTest, TwoKeepingClientsEachGetTheDescriptorOnceAndAPlainOneGetsItEveryTime) {
  auto a = keepingRawClient(socketPath(), streamID_);
  auto b = keepingRawClient(socketPath(), streamID_);
  auto plain = streamingRawClient();
  const auto pixels = makePixelBuffer(3);
  const ino_t inode = inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(pixels.get()));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto sample = makeSample(pixels.get());
    ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 1));
    for (RawCameraClient* keeping : {a.get(), b.get()}) {
      auto r = receiveSlotSample(*keeping);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->fds.size(), i == 0 ? 1u : 0u);
      if (i == 0) {
        EXPECT_EQ(inodeOf(r->fds[0].get()), inode);
      }
    }
    std::vector<UniqueFd> fds;
    auto message = plain->receive(10s, &fds);
    ASSERT_TRUE(message && std::holds_alternative<proto::Sample>(*message));
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_EQ(inodeOf(fds[0].get()), inode);
  }
  // One keeping client leaving changes nothing for the other.
  a.reset();
  // The remaining client must still be sent the slot alone. If the other's leaving had cleared
  // shared state, the descriptor would come again here.
  const auto sample = makeSample(pixels.get());
  ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 1));
  auto r = receiveSlotSample(*b);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->fds.empty());
}

TEST_F(CameraServiceTest, MoreSurfacesThanSlotsReplaceTheLeastRecentlyUsed) {
  auto raw = keepingRawClient(socketPath(), streamID_);
  std::vector<cf::Ref<CVPixelBufferRef>> pictures;
  // The bound is inclusive, so there is one picture more than there are slots. All are held for
  // the whole test, so none can share a surface with another.
  for (std::uint32_t i = 0; i <= proto::kSurfaceSlots; ++i)
    pictures.push_back(makePixelBuffer(static_cast<std::uint8_t>(i)));
  std::vector<std::uint32_t> slotOf;
  auto sendAndReceive = [&](std::size_t picture) -> std::optional<Received> {
    const auto sample = makeSample(pictures[picture].get());
    if (!stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 1)) return std::nullopt;
    auto r = receiveSlotSample(*raw);
    // Released at once, so the limit on unreleased samples does not stop the sending before the
    // slots are full.
    if (r)
      raw->sendMessage(
          proto::ReleaseSamples{{proto::ReleaseSample{r->sample.sample.streamID, r->sample.sample.sequenceNumber}}, 0});
    return r;
  };
  std::set<std::uint32_t> slots;
  for (std::size_t i = 0; i < proto::kSurfaceSlots; ++i) {
    auto r = sendAndReceive(i);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->fds.size(), 1u);
    slotOf.push_back(r->sample.slot);
    slots.insert(r->sample.slot);
  }
  // As many different slots as pictures means that no slot was replaced while free ones were left.
  EXPECT_EQ(slots.size(), proto::kSurfaceSlots);
  // Picture 0 used again: picture 1 is now the least recently used.
  auto again = sendAndReceive(0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->fds.empty());
  // The slots are full, so one has to be given up. Picture 0 is the oldest by arrival but was just
  // used, so the slot of picture 1 must go; replacing by arrival would have taken that of picture
  // 0.
  auto newcomer = sendAndReceive(proto::kSurfaceSlots);
  ASSERT_TRUE(newcomer);
  ASSERT_EQ(newcomer->fds.size(), 1u);
  EXPECT_EQ(newcomer->sample.slot, slotOf[1]);
  // Picture 1 lost its slot: it comes with its descriptor again.
  auto returning = sendAndReceive(1);
  ASSERT_TRUE(returning);
  EXPECT_EQ(returning->fds.size(), 1u);
}

// The library maps a surface once and reuses it for later samples. Both settings are run on one
// connection with one surface: the identity and the pixels must come through either way, while the
// descriptor is present only when wished for.
TEST_F(CameraServiceTest, TheClientLibraryKeepsSurfacesAndHandsOutTheirIdentity) {
  auto client = connectClient();
  NSError error;
  ASSERT_TRUE(client->startStream(streamID_, &error));
  const auto pixels = makePixelBuffer(0x33);
  const ino_t inode = inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(pixels.get()));
  for (bool descriptors : {true, false}) {
    SCOPED_TRACE(descriptors ? "with descriptors" : "identity only");
    client->setSurfaceDescriptorsPerSample(descriptors);
    for (int i = 0; i < 3; ++i) {
      const auto sample = makeSample(pixels.get());
      ASSERT_TRUE(stream_->send(sample.get(), CMIOExtensionStreamDiscontinuityFlagNone, 1));
      auto received = client->nextSample(10s, &error);
      ASSERT_TRUE(received) << error.localizedDescription;
      ASSERT_TRUE(received->surfaceIdentity);
      EXPECT_EQ(received->surfaceIdentity->inode, inode);
      EXPECT_EQ(static_cast<bool>(received->surface), descriptors);
      if (descriptors) {
        EXPECT_EQ(inodeOf(received->surface.get()), inode);
      }
      EXPECT_EQ(pixelBytes(received->pixelBuffer.get()), pixelBytes(pixels.get()));
      // Stays at 1 over all six samples, so repeated samples add no further entries and changing
      // the setting does not make the client keep the surface a second time.
      EXPECT_EQ(client->keptSurfaces(), 1u);
    }
  }
}

}  // namespace
}  // namespace cmio::test
