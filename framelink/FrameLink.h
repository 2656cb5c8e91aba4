#pragma once
// The frame link's wire format: fixed values, the messages a client sends,
// the checks of the sender's version reply and the decoding of frame headers.
// Pure functions over bytes; no sockets, so both clients, the reference
// sender, the tests and the fuzzers share one definition.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framelink {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr std::uint16_t kPort = 8001;

// Fixed values the sender knows as well. The tag is shared by both clients;
// each client has its own version text (four two-digit numbers).
inline constexpr std::string_view kClientKindTag = "KQDR";
inline constexpr std::string_view kExtensionDriverVersion = "02.01.00.00";
inline constexpr std::string_view kPlugInDriverVersion = "01.05.00.00";
// Date pattern of the handshake stamp: eight digits, no "_".
inline constexpr std::string_view kDateStampPattern = "yyyyMMdd";
inline constexpr std::string_view kApplicationNamePrefix = "KQAppName";

inline constexpr std::size_t kAuthenticationLength = 25;
inline constexpr std::size_t kVersionReplyLength = 25;
inline constexpr std::size_t kHeaderLength = 5;
inline constexpr std::size_t kDateStampLength = 8;

inline constexpr int kFrameWidth = 1280;
inline constexpr int kFrameHeight = 720;
inline constexpr std::size_t kFrameBytesPerRow = 2 * kFrameWidth;
inline constexpr std::size_t kFrameBytes = kFrameBytesPerRow * kFrameHeight;  // 1,843,200

// The largest payload a client reads: four full frames. Anything larger is a
// faulty sender, and honouring it would let a peer make the client allocate
// up to 2 GiB for one read.
inline constexpr std::int64_t kMaxPayloadLength = 4 * static_cast<std::int64_t>(kFrameBytes);

enum PacketType : std::uint8_t { kPacketTypeCommand = 1, kPacketTypeData = 2 };
enum CommandType : std::uint16_t { kCommandPlain = 1, kCommandErrorReport = 2, kCommandOther = 3 };

// "TAG_version_stamp": 25 bytes for a 4-character tag, an 11-character
// version and an 8-character stamp.
std::string authenticationMessage(std::string_view driverVersion, std::string_view dateStamp);

// The sender's side of the handshake: the authentication message split into
// its three fields, or nothing when it does not have that shape.
struct Authentication {
  std::string tag;
  std::string driverVersion;
  std::string dateStamp;
};
std::optional<Authentication> parseAuthentication(ByteView message);

// Extension: lossy UTF-8, split at "_", at least three parts, third == stamp.
bool extensionAcceptsVersionReply(ByteView reply, std::string_view currentStamp);
// Plug-in: strict UTF-8, split at "_", the last part contains the stamp.
bool plugInAcceptsVersionReply(ByteView reply, std::string_view currentStamp);

// "KQAppName_<owner>".
std::string applicationName(std::string_view ownerName);
// The 4-byte little-endian length that precedes the name text.
Bytes applicationNameLength(std::string_view nameText);

// Frame header fields, each in its own byte order.
struct HeaderView {
  explicit HeaderView(ByteView header);  // header.size() must be kHeaderLength
  std::uint8_t packetType() const { return bytes_[0]; }
  std::uint16_t commandType() const;   // bytes 1-2, big-endian
  std::uint16_t errorCode() const;     // bytes 3-4, big-endian
  std::int32_t payloadLength() const;  // bytes 1-4, little-endian, signed

 private:
  std::uint8_t bytes_[kHeaderLength];
};

// Completed reads are classified by their length alone, so a payload of 5 or
// 25 bytes would be taken for a header or a version reply, and one below 1
// can never complete.
enum class PayloadLengthCheck { ok, belowOne, headerLength, versionReplyLength, aboveMaximum };
PayloadLengthCheck checkPayloadLength(std::int64_t length);
std::string_view describe(PayloadLengthCheck check);

// Error report codes and the text the plug-in shows for them.
std::optional<std::string_view> errorCodeText(std::uint16_t errorCode);

// Encoders for the sender side.
Bytes dataHeader(std::int32_t payloadLength);
Bytes commandHeader(std::uint16_t commandType, std::uint16_t errorCode = 0);

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string decodeUtf8Lossy(ByteView bytes);
// Decodes strict UTF-8; nothing when any sequence is invalid.
std::optional<std::string> decodeUtf8Strict(ByteView bytes);
std::vector<std::string_view> splitAtUnderscore(std::string_view text);

}  // namespace framelink
