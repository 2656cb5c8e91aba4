#pragma once
// A camera client of a provider's camera service: what camera-using
// applications (and velmo-camera) use. Connects to the service's Unix
// socket, asks for devices, streams, formats and properties, starts and
// stops streams and receives their samples.
//
// It asks the service to send each surface once (protocol::KeepSurfaces) and
// keeps those it was sent mapped (KeptSurfaces), so a sample costs one
// receive; it waits for packets in that receive itself (SO_RCVTIMEO), not in
// a poll before it. Releases of pictures go in batches (SampleReleaseChannel).
//
// Used from one thread at a time; it has no thread of its own. Samples that
// arrive while a reply is awaited wait in a small queue (oldest dropped and
// counted when it is full); nextSample takes them in order.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coremedia/CMTime.h"
#include "platform/coremediaio/CMIOExtensionProperty.h"
#include "platform/coremediaio/CMIOExtensionPropertyState.h"
#include "platform/coremediaio/CMIOExtensionStream.h"
#include "platform/coremediaio/client/CameraServiceSample.h"
#include "platform/coremediaio/client/KeptSurfaces.h"
#include "platform/coremediaio/client/SampleReleaseChannel.h"
#include "platform/coremediaio/client/SurfaceMappingCache.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/PacketSocket.h"
#include "platform/coremediaio/wire/UniqueFd.h"
#include "platform/foundation/NSError.h"

inline constexpr const char* CameraServiceErrorDomain = "CameraServiceErrorDomain";
enum CameraServiceErrorCode : long {
  CameraServiceErrorNoService = 1,        // nothing listens at the socket
  CameraServiceErrorRefused = 2,          // the service answered with a failure
  CameraServiceErrorTimedOut = 3,         // no answer, or no sample, in time
  CameraServiceErrorProtocol = 4,         // the service sent something unreadable; the connection is closed
  CameraServiceErrorClosed = 5,           // the connection is gone
  CameraServiceErrorInvalidArgument = 6,  // a request the service would refuse; nothing was sent
};

class CameraServiceClient {
 public:
  using Uuid = cmio::protocol::Uuid;
  using Target = cmio::protocol::Target;

  struct Device {
    Uuid deviceID{};
    std::string name;
    std::optional<std::string> legacyDeviceID;
    CMIOExtensionPropertyStateDictionary properties;  // those asked for
  };
  struct Format {
    FourCharCode mediaSubtype = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    CMTime minFrameDuration = kCMTimeInvalid;
    CMTime maxFrameDuration = kCMTimeInvalid;
    std::vector<CMTime> validFrameDurations;
  };
  struct Stream {
    Uuid streamID{};
    std::string name;
    CMIOExtensionStreamDirection direction = CMIOExtensionStreamDirection::source;
    CMIOExtensionStreamClockType clockType = CMIOExtensionStreamClockType::hostTime;
    std::vector<Format> formats;
  };

  static constexpr std::size_t kMaxQueuedSamples = 8;

  // Connects to the camera service of the extension with this bundle
  // identifier and says hello. Fails with "no camera service at <path>:
  // <reason>" when none runs there, or when the runtime folder is not this
  // user's own (cmio::checkRuntimeDirectory).
  static std::unique_ptr<CameraServiceClient> connect(std::string_view bundleIdentifier, NSError* error);
  static std::unique_ptr<CameraServiceClient> connectToSocket(const std::string& path, NSError* error);
  // Says bye.
  ~CameraServiceClient();
  CameraServiceClient(const CameraServiceClient&) = delete;
  CameraServiceClient& operator=(const CameraServiceClient&) = delete;

  std::optional<std::vector<Device>> devices(const CMIOExtensionPropertySet& properties, NSError* error);
  std::optional<std::vector<Stream>> streams(const Uuid& deviceID, NSError* error);
  // `objectID` is ignored for the provider.
  std::optional<CMIOExtensionPropertySet> availableProperties(Target target, const Uuid& objectID, NSError* error);
  std::optional<CMIOExtensionPropertyStateDictionary> properties(Target target, const Uuid& objectID,
                                                                 const CMIOExtensionPropertySet& properties,
                                                                 NSError* error);
  bool setProperties(Target target, const Uuid& objectID, const CMIOExtensionPropertyStateDictionary& properties,
                     NSError* error);
  bool startStream(const Uuid& streamID, NSError* error);
  bool stopStream(const Uuid& streamID, NSError* error);

  // The surfaces a started stream's pictures lie in, as the service tells
  // them before the stream's first sample (protocol::StreamSurfaces).
  struct StreamSurfaces {
    std::size_t surfaceSize = 0;           // bytes each
    std::vector<cmio::UniqueFd> surfaces;  // at most protocol::kMaxStreamSurfaces
  };
  // Asks the service to tell the surfaces of each stream started from now
  // on, kept for streamSurfaces() (most clients only read samples and
  // never ask): at least `surfaceCount` of them (1 to
  // protocol::kMaxStreamSurfaces), or the service's own count
  // (cmio::kDefaultStreamSurfaces) for 0. False, with the reason, for a
  // count past the limit or when the request cannot be sent.
  bool wantStreamSurfaces(NSError* error, std::uint32_t surfaceCount = 0);
  // Waits up to `timeout` until the service has told the surfaces of
  // `streamID` since it was last started here, and hands them over (once).
  // Nothing on time-out (a service that tells none) or a failure; samples
  // that arrive meanwhile wait for nextSample.
  std::optional<StreamSurfaces> streamSurfaces(const Uuid& streamID, std::chrono::milliseconds timeout, NSError* error);

  // Whether each sample comes with a descriptor of its memory
  // (CameraServiceSample::surface): by default it does, a duplicate of the
  // kept one, which costs its receiver a close. A receiver content with
  // CameraServiceSample::surfaceIdentity turns it off.
  void setSurfaceDescriptorsPerSample(bool on) { descriptorsPerSample_ = on; }
  // Surfaces kept for the service (at most protocol::kSurfaceSlots).
  std::size_t keptSurfaces() const { return kept_.count(); }

  // The next sample of any started stream, waiting up to `timeout`.
  std::optional<CameraServiceSample> nextSample(std::chrono::milliseconds timeout, NSError* error);

  // Ends the connection now (bye first, when it is still up).
  void close();
  bool isConnected() const { return static_cast<bool>(socket_); }

  const std::string& socketPath() const { return path_; }
  pid_t servicePid() const { return servicePid_; }
  // Samples dropped from this side's queue.
  std::uint64_t samplesDroppedHere() const { return droppedHere_; }

 private:
  using Clock = std::chrono::steady_clock;

  CameraServiceClient(std::string path, cmio::UniqueFd socket);

  bool hello(NSError* error);
  std::optional<cmio::protocol::Message> request(cmio::protocol::Message message, NSError* error);
  bool sendMessage(const cmio::protocol::Message& message, Clock::time_point deadline, NSError* error);
  // Reads one packet, waiting until `deadline`. False on time-out or a
  // failure (connection then closed, except on time-out).
  bool receiveOne(Clock::time_point deadline, NSError* error);
  // One packet into receiveBuffer_ (its size in *size) and receivedFds_,
  // through cmio::receivePacketInto: no allocation per packet, as a sample
  // arrives 60 times a second.
  // With `wait`, the receive waits as long as the socket's timeout allows.
  cmio::PacketStatus receiveInto(std::size_t* size, bool* truncated, int* error, bool wait);
  // Takes the sample's descriptor out of `fds`.
  void takeSample(cmio::protocol::Sample sample, std::vector<cmio::UniqueFd>& fds, std::uint64_t receivedAt);
  // A sample in a kept surface (a descriptor with it fills the slot first).
  // False, with the connection closed, when the service named a slot that
  // holds no surface it sent, or sent more than one descriptor.
  bool takeSlotSample(cmio::protocol::SlotSample sample, std::vector<cmio::UniqueFd>& fds, std::uint64_t receivedAt,
                      NSError* error);
  // Hands out `sample` over `mapping`, telling the service when it goes.
  void queueSample(CameraServiceSample sample, std::shared_ptr<const cmio::SurfaceMappingCache::Mapping> mapping);
  // The socket's receive timeout set to `timeout` (whole milliseconds,
  // at least one), unless it is already; false when it cannot be set.
  bool setReceiveTimeout(std::chrono::milliseconds timeout);
  bool fail(NSError* error, long code, std::string text, bool closeConnection);

  void closeSocket();

  const std::string path_;
  cmio::UniqueFd socket_;
  // Shared with the pictures handed out, which may outlive this client.
  std::shared_ptr<cmio::SampleReleaseChannel> releases_;
  pid_t servicePid_ = 0;
  std::uint32_t nextRequestID_ = 0;
  std::optional<cmio::protocol::Message> reply_;
  std::deque<CameraServiceSample> samples_;
  bool keepSurfaces_ = false;
  // Told surfaces not yet handed over, by stream; a few streams at most.
  static constexpr std::size_t kMaxToldStreams = 4;
  std::deque<std::pair<Uuid, StreamSurfaces>> toldSurfaces_;
  cmio::SurfaceMappingCache mappings_;  // the client's thread, for samples that bring their descriptor
  cmio::KeptSurfaces kept_;             // the client's thread
  bool descriptorsPerSample_ = true;
  std::chrono::milliseconds receiveTimeout_{0};  // as set on the socket; 0: never set
  // The client's thread: room for the largest message, allocated once.
  std::unique_ptr<std::uint8_t[]> receiveBuffer_;
  std::vector<cmio::UniqueFd> receivedFds_;
  std::uint64_t droppedHere_ = 0;
  // How long a request waits for its reply.
  const std::chrono::milliseconds replyTimeout_{10000};
};
