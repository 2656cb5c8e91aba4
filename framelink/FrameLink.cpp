/*
 * Builds and parses the byte messages of the frame link: the handshake text, the version reply,
 * the name announcement and the five-byte headers of frames and commands. A client sends
 * authenticationMessage, judges the answer with one of the two version-reply checks, then reads
 * headers through HeaderView and passes a data header's length to checkPayloadLength before
 * reading the payload. The sender side uses the mirror functions parseAuthentication, dataHeader
 * and commandHeader. Nothing here keeps state between calls; the version-reply checks share the
 * UTF-8 decoders and the splitter, whose views point into the decoded text.
 */
#include "framelink/FrameLink.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace framelink {

std::string authenticationMessage(std::string_view driverVersion, std::string_view dateStamp) {
  std::string message;
  message.reserve(kAuthenticationLength);
  message.append(kClientKindTag).append("_").append(driverVersion).append("_").append(dateStamp);
  return message;
}

// Cuts at fixed positions instead of searching for "_". Only the total length and the two
// separators are tested, so the caller still has to compare the tag, version and stamp with what
// it expects.
std::optional<Authentication> parseAuthentication(ByteView message) {
  // This must come first: the indexing below relies on the text being 25 bytes long.
  if (message.size() != kAuthenticationLength) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  const std::size_t tagEnd = kClientKindTag.size();
  // With a 4-byte tag and an 11-byte version the separators sit at 4 and 16, leaving bytes 17 to
  // 24 for the stamp. The plug-in's version text has the same length, so its messages split at the
  // same places.
  const std::size_t versionEnd = tagEnd + 1 + kExtensionDriverVersion.size();
  if (text[tagEnd] != '_' || text[versionEnd] != '_') return std::nullopt;
  return Authentication{std::string(text.substr(0, tagEnd)),
                        std::string(text.substr(tagEnd + 1, versionEnd - tagEnd - 1)),
                        std::string(text.substr(versionEnd + 1))};
}

// The parts are views into `text`, so its storage must outlive them. Empty parts are kept: "a__b"
// gives "a", "" and "b". Text without "_" comes back as one part, so the result is never empty and
// callers may use back().
std::vector<std::string_view> splitAtUnderscore(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find('_', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

namespace {

// Length of the valid UTF-8 sequence at `p` (1 to 4), or 0 when invalid.
std::size_t validSequenceLength(const std::uint8_t* p, std::size_t available) {
  // Reads the first byte unconditionally, so `available` must be at least 1.
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They, stray
  // continuation bytes and F5 upwards end in the final branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Tested before p[1] is read, so a sequence cut off by the end of the input counts as invalid.
  if (available < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Length of the maximal prefix of an invalid sequence, replaced by one U+FFFD.
std::size_t invalidRunLength(const std::uint8_t* p, std::size_t available) {
  const std::uint8_t b0 = p[0];
  std::size_t expected = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xC2 && b0 <= 0xDF ? 2 : 1;
  std::size_t taken = 1;
  // Takes continuation bytes while the sequence stays incomplete, and stops one short of the
  // expected length. For E2 82 41 it takes E2 and 82 and stops at 41, which is then decoded as
  // "A". The result is at least 1, which is what keeps decodeUtf8Lossy moving forward.
  while (taken < expected && taken < available && (p[taken] & 0xC0) == 0x80 && validSequenceLength(p, taken + 1) == 0 &&
         taken + 1 < expected) {
    ++taken;
  }
  return taken;
}

}  // namespace

std::string decodeUtf8Lossy(ByteView bytes) {
  std::string text;
  // Only a first estimate: a single invalid byte becomes the three bytes of U+FFFD, so the text
  // can outgrow it.
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t valid = validSequenceLength(bytes.data() + at, bytes.size() - at);
    if (valid) {
      text.append(reinterpret_cast<const char*>(bytes.data() + at), valid);
      at += valid;
    } else {
      text.append("\xEF\xBF\xBD");
      at += invalidRunLength(bytes.data() + at, bytes.size() - at);
    }
  }
  return text;
}

std::optional<std::string> decodeUtf8Strict(ByteView bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t valid = validSequenceLength(bytes.data() + at, bytes.size() - at);
    // One bad sequence refuses the whole input, where the lossy decoder would replace it and go
    // on.
    if (!valid) return std::nullopt;
    at += valid;
  }
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool extensionAcceptsVersionReply(ByteView reply, std::string_view currentStamp) {
  const std::string text = decodeUtf8Lossy(reply);
  // The parts point into `text`, which therefore has to be a named local and not a temporary.
  const auto parts = splitAtUnderscore(text);
  return parts.size() >= 3 && parts[2] == currentStamp;
}

// Looser about position than the extension's rule: the stamp may stand alone without any "_", or
// have other characters around it in the last part.
bool plugInAcceptsVersionReply(ByteView reply, std::string_view currentStamp) {
  const auto text = decodeUtf8Strict(reply);
  if (!text) return false;
  return splitAtUnderscore(*text).back().find(currentStamp) != std::string_view::npos;
}

std::string applicationName(std::string_view ownerName) {
  std::string name(kApplicationNamePrefix);
  name.append("_").append(ownerName);
  return name;
}

// Counts bytes, not characters. "KQAppName_Bob" has 13, sent as 0D 00 00 00.
Bytes applicationNameLength(std::string_view nameText) {
  const auto n = static_cast<std::uint32_t>(nameText.size());
  return Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 24)};
}

// Copies the bytes, so the view stays usable after the read buffer is reused. The copy takes five
// bytes whatever the span's size, so the caller must pass exactly that many.
HeaderView::HeaderView(ByteView header) {
  assert(header.size() == kHeaderLength);
  std::memcpy(bytes_, header.data(), kHeaderLength);
}

// Bytes 1 to 4 mean different things in the two packet types, so look at packetType() before
// choosing between this, errorCode() and payloadLength().
std::uint16_t HeaderView::commandType() const { return static_cast<std::uint16_t>((bytes_[1] << 8) | bytes_[2]); }

std::uint16_t HeaderView::errorCode() const { return static_cast<std::uint16_t>((bytes_[3] << 8) | bytes_[4]); }

// A full frame's 1,843,200 bytes (0x1C2000) arrive as 00 20 1C 00. FF FF FF FF reads as -1, which
// checkPayloadLength reports as belowOne.
std::int32_t HeaderView::payloadLength() const {
  const std::uint32_t raw = static_cast<std::uint32_t>(bytes_[1]) | static_cast<std::uint32_t>(bytes_[2]) << 8 |
                            static_cast<std::uint32_t>(bytes_[3]) << 16 | static_cast<std::uint32_t>(bytes_[4]) << 24;
  return static_cast<std::int32_t>(raw);
}

// The 64-bit parameter holds any header length without change. Exactly 7,372,800 bytes, four
// frames, is still ok; one more is aboveMaximum.
PayloadLengthCheck checkPayloadLength(std::int64_t length) {
  if (length < 1) return PayloadLengthCheck::belowOne;
  if (length == static_cast<std::int64_t>(kHeaderLength)) return PayloadLengthCheck::headerLength;
  if (length == static_cast<std::int64_t>(kVersionReplyLength)) return PayloadLengthCheck::versionReplyLength;
  if (length > kMaxPayloadLength) return PayloadLengthCheck::aboveMaximum;
  return PayloadLengthCheck::ok;
}

std::string_view describe(PayloadLengthCheck check) {
  // The texts spell out 5, 25 and four frames, so they must change together with the constants in
  // the header.
  switch (check) {
    case PayloadLengthCheck::ok:
      return "acceptable payload length";
    case PayloadLengthCheck::belowOne:
      return "payload length below 1";
    case PayloadLengthCheck::headerLength:
      return "payload length 5 is indistinguishable from a header";
    case PayloadLengthCheck::versionReplyLength:
      return "payload length 25 is indistinguishable from a version reply";
    case PayloadLengthCheck::aboveMaximum:
      return "payload length above the maximum of four frames";
  }
  return "unknown payload length check";
}

std::optional<std::string_view> errorCodeText(std::uint16_t errorCode) {
  switch (errorCode) {
    case 1001:
      return "DEVICE_NOT_CONNECTED";
    case 1002:
      return "DEVICE_DISCONNECTED";
    case 1003:
      return "DEVICE_BUSY";
    case 1004:
      return "DEVICE_UNKNOWN_ERROR";
    case 1005:
      return "SENDER_NOT_AVAILABLE";
    default:
      // Unknown codes yield nothing, leaving the caller to decide what to show.
      return std::nullopt;
  }
}

// The inverse of HeaderView::payloadLength(). The length is not checked here, so a sender has to
// run checkPayloadLength itself.
Bytes dataHeader(std::int32_t payloadLength) {
  const auto n = static_cast<std::uint32_t>(payloadLength);
  return Bytes{kPacketTypeData, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

// Big-endian, unlike the data header: command type 2 with error 1003 (0x03EB) becomes 01 00 02 03
// EB.
Bytes commandHeader(std::uint16_t commandType, std::uint16_t errorCode) {
  return Bytes{kPacketTypeCommand, static_cast<std::uint8_t>(commandType >> 8), static_cast<std::uint8_t>(commandType),
               static_cast<std::uint8_t>(errorCode >> 8), static_cast<std::uint8_t>(errorCode)};
}

}  // namespace framelink
