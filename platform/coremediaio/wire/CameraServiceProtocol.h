#pragma once
// Messages of the camera service: what a camera client and the provider's
// service say to each other over the service's Unix socket.
//
// Every message is one packet (SOCK_SEQPACKET), so a message never arrives
// split or glued to another. A packet is a fixed 12-byte header
//   u32 magic 'vcms' | u16 version | u16 type | u32 body length
// followed by the body: the message's fields in declaration order, little
// endian, with strings and lists as a u32 count and their elements. Decoding
// is strict and canonical (booleans 0 or 1, known enum values, map keys in
// increasing order, no trailing bytes), so a packet that decodes encodes back
// to the same bytes. Pure functions over bytes: no I/O, fuzzed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace cmio::protocol {

inline constexpr std::uint32_t kMagic = 0x76636D73;  // 'vcms'
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
// Whole packet, header included. Replies that would be larger are refused
// by the encoder; a peer's larger packet ends that peer's connection.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;
inline constexpr std::size_t kMaxBodySize = kMaxMessageSize - kHeaderSize;

enum class MessageType : std::uint16_t {
  hello = 1,
  helloReply = 2,
  listDevices = 3,
  deviceList = 4,
  listStreams = 5,
  streamList = 6,
  listAvailableProperties = 7,
  availableProperties = 8,
  getProperties = 9,
  properties = 10,
  setProperties = 11,
  startStream = 12,
  stopStream = 13,
  result = 14,
  bye = 15,
  sample = 16,
  releaseSample = 17,
  streamSurfaces = 18,
  wantStreamSurfaces = 19,
  keepSurfaces = 20,
  slotSample = 21,
  releaseSamples = 22,
};

using Uuid = std::array<std::uint8_t, 16>;

// A CMTime's four fields, as they are.
struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;
  std::int64_t epoch = 0;
  bool operator==(const Time&) const = default;
};

// The value of one property: nothing, an integer, a number, a text or a time.
using PropertyValue = std::variant<std::monostate, std::int64_t, double, std::string, Time>;
using PropertyMap = std::map<std::string, PropertyValue>;
using KeyList = std::vector<std::string>;

enum class Target : std::uint8_t { provider = 0, device = 1, stream = 2 };
enum class Direction : std::uint8_t { source = 0, sink = 1 };
enum class ClockType : std::uint8_t { hostTime = 0, linkedCoreAudioDeviceUID = 1, custom = 2 };

// Requests carry an id that the reply repeats.
struct Hello {
  std::uint32_t requestID = 0;
  std::int32_t pid = 0;  // what the client says; the service trusts only the socket's peer credentials
  std::string clientName;
  bool operator==(const Hello&) const = default;
};
struct HelloReply {
  std::uint32_t requestID = 0;
  bool ok = false;
  std::string error;
  std::int32_t servicePid = 0;
  bool operator==(const HelloReply&) const = default;
};

struct ListDevices {
  std::uint32_t requestID = 0;
  KeyList keys;  // device properties to report with each device
  bool operator==(const ListDevices&) const = default;
};
struct DeviceInfo {
  Uuid deviceID{};
  std::string name;
  std::string legacyDeviceID;  // empty when the device has none
  PropertyMap properties;
  bool operator==(const DeviceInfo&) const = default;
};
struct DeviceList {
  std::uint32_t requestID = 0;
  bool ok = false;
  std::string error;
  std::vector<DeviceInfo> devices;
  bool operator==(const DeviceList&) const = default;
};

struct ListStreams {
  std::uint32_t requestID = 0;
  Uuid deviceID{};
  bool operator==(const ListStreams&) const = default;
};
struct FormatInfo {
  std::uint32_t mediaSubtype = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  Time minFrameDuration;
  Time maxFrameDuration;
  std::vector<Time> validFrameDurations;  // empty when the format gives none
  bool operator==(const FormatInfo&) const = default;
};
struct StreamInfo {
  Uuid streamID{};
  std::string name;
  Direction direction = Direction::source;
  ClockType clockType = ClockType::hostTime;
  std::vector<FormatInfo> formats;
  bool operator==(const StreamInfo&) const = default;
};
struct StreamList {
  std::uint32_t requestID = 0;
  bool ok = false;
  std::string error;
  std::vector<StreamInfo> streams;
  bool operator==(const StreamList&) const = default;
};

// `objectID` names the device or stream; it is ignored for the provider.
struct ListAvailableProperties {
  std::uint32_t requestID = 0;
  Target target = Target::provider;
  Uuid objectID{};
  bool operator==(const ListAvailableProperties&) const = default;
};
struct AvailableProperties {
  std::uint32_t requestID = 0;
  bool ok = false;
  std::string error;
  KeyList keys;
  bool operator==(const AvailableProperties&) const = default;
};
struct GetProperties {
  std::uint32_t requestID = 0;
  Target target = Target::provider;
  Uuid objectID{};
  KeyList keys;
  bool operator==(const GetProperties&) const = default;
};
struct Properties {
  std::uint32_t requestID = 0;
  bool ok = false;
  std::string error;
  PropertyMap properties;
  bool operator==(const Properties&) const = default;
};
struct SetProperties {
  std::uint32_t requestID = 0;
  Target target = Target::provider;
  Uuid objectID{};
  PropertyMap properties;
  bool operator==(const SetProperties&) const = default;
};
struct StartStream {
  std::uint32_t requestID = 0;
  Uuid streamID{};
  bool operator==(const StartStream&) const = default;
};
struct StopStream {
  std::uint32_t requestID = 0;
  Uuid streamID{};
  bool operator==(const StopStream&) const = default;
};
// The reply to setProperties, startStream and stopStream.
struct Result {
  std::uint32_t requestID = 0;
  bool ok = false;
  std::string error;
  bool operator==(const Result&) const = default;
};
struct Bye {
  bool operator==(const Bye&) const = default;
};

// One sample of a stream the client has started. The packet carries the
// pixel buffer's shared memory as a file descriptor (SCM_RIGHTS); the pixels
// themselves never travel in the message.
struct Sample {
  Uuid streamID{};
  std::uint64_t sequenceNumber = 0;  // per stream, counting every send, so gaps show missed samples
  std::uint32_t mediaSubtype = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t bytesPerRow = 0;
  std::uint64_t dataSize = 0;
  Time presentationTimeStamp;
  Time duration;
  std::uint64_t hostTimeInNanoseconds = 0;
  std::uint32_t discontinuityFlags = 0;
  std::uint64_t droppedSamples = 0;  // samples the service dropped for this client so far
  bool operator==(const Sample&) const = default;
};

// Client to service, no reply: the client has unmapped this sample's picture,
// so its memory may carry a new picture.
struct ReleaseSample {
  Uuid streamID{};
  std::uint64_t sequenceNumber = 0;
  bool operator==(const ReleaseSample&) const = default;
};

// Client to service, no reply: from now on, tell this client the surfaces
// of each stream it starts (StreamSurfaces), at least `surfaceCount` of them
// (1 to kMaxStreamSurfaces), or the service's own count for 0, which is sent
// as an empty body. A client that never asks is never sent them.
struct WantStreamSurfaces {
  std::uint32_t surfaceCount = 0;
  bool operator==(const WantStreamSurfaces&) const = default;
};

// Service to client, no reply, to a client that asked (WantStreamSurfaces),
// before the first sample of a stream it started: the shared-memory surfaces the stream's pictures are
// drawn into, as `surfaceCount` descriptors (SCM_RIGHTS), each
// `surfaceSize` bytes. Most samples then arrive in one of them, so a client
// can set up its own buffers over them once. A sample may still come in
// another surface. A client that has no use for them closes them.
inline constexpr std::uint32_t kMaxStreamSurfaces = 8;
struct StreamSurfaces {
  Uuid streamID{};
  std::uint32_t surfaceCount = 0;  // 1 to kMaxStreamSurfaces
  std::uint64_t surfaceSize = 0;
  bool operator==(const StreamSurfaces&) const = default;
};

// Client to service, no reply, after hello: from now on, send samples as
// SlotSample, each surface's descriptor once. The client keeps what it is
// sent in kSurfaceSlots numbered slots; a descriptor sent with a slot
// replaces what the slot held, so the client never holds more than
// kSurfaceSlots surfaces, and the service always knows which. A client
// that never asks gets one descriptor with every Sample, as ever.
inline constexpr std::uint32_t kSurfaceSlots = 8;
struct KeepSurfaces {
  bool operator==(const KeepSurfaces&) const = default;
};

// Service to a client that asked (KeepSurfaces): a sample whose picture lies
// in the surface of `slot`. With one descriptor attached, that surface goes
// into the slot (what was there is let go); with none, the slot already
// holds it, as the service put it there on this connection. A sample that
// names an empty slot is a fault of the service.
struct SlotSample {
  Sample sample;
  std::uint32_t slot = 0;  // below kSurfaceSlots
  bool operator==(const SlotSample&) const = default;
};

// Client to service, no reply: ReleaseSample for several samples in one
// packet, and how many samples (Sample or SlotSample) the client has read
// from the connection so far, so that the service knows without asking the
// kernel whether it lags.
inline constexpr std::size_t kMaxReleasesPerMessage = 32;
struct ReleaseSamples {
  std::vector<ReleaseSample> releases;  // 1 to kMaxReleasesPerMessage
  std::uint64_t samplesRead = 0;
  bool operator==(const ReleaseSamples&) const = default;
};

using Message =
    std::variant<Hello, HelloReply, ListDevices, DeviceList, ListStreams, StreamList, ListAvailableProperties,
                 AvailableProperties, GetProperties, Properties, SetProperties, StartStream, StopStream, Result, Bye,
                 Sample, ReleaseSample, StreamSurfaces, WantStreamSurfaces, KeepSurfaces, SlotSample, ReleaseSamples>;

MessageType typeOf(const Message& message);
const char* typeName(MessageType type);

struct Header {
  std::uint32_t magic = 0;
  std::uint16_t version = 0;
  std::uint16_t type = 0;
  std::uint32_t bodyLength = 0;
};

// The packet for a message, or nothing when it would exceed kMaxMessageSize.
std::optional<std::vector<std::uint8_t>> encode(const Message& message);

struct Decoded {
  std::optional<Message> message;
  std::string error;  // why not, when there is no message
};

// Reads the header of a packet; the error names the first fault (short
// packet, magic, version, a length above kMaxBodySize).
std::optional<Header> decodeHeader(std::span<const std::uint8_t> packet, std::string* error);
// Decodes one whole packet: a valid header whose body length is the rest of
// the packet, and a body that is exactly one message of that type.
Decoded decode(std::span<const std::uint8_t> packet);

}  // namespace cmio::protocol
