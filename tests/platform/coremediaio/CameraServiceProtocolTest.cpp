/*
 * Checks the camera wire format from both sides: what the encoder writes must come back equal from
 * the decoder, and a damaged packet must be refused with a message that names the damage.
 * everyMessage supplies the good messages for the round trip, and one of them also feeds the
 * prefix test. malformedPackets breaks encoded packets with patched and withHeader, and relength
 * makes the header consistent again where the fault lies in the body, so that decoding reaches the
 * check meant to fail. The byte offsets in those edits follow the field order on the wire, so a
 * changed layout means changing them too.
 */
#include "platform/coremediaio/wire/CameraServiceProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace cmio::protocol;

using Bytes = std::vector<std::uint8_t>;

// Consecutive bytes from seed, so uuid(0) is 0, 1, 2 and so on up to 15, and bytes swapped or
// shifted on the wire show up in a comparison.
Uuid uuid(std::uint8_t seed) {
  Uuid u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(seed + i);
  return u;
}

const Time kSixtieth{1, 60, 1, 0};

// The order matters in one place: EveryPrefixOfAGoodPacketIsRejected takes entry 4, the device
// list, by index. New messages belong after it.
std::vector<Message> everyMessage() {
  // One entry for each kind of property value, including none; the device list carries them all.
  PropertyMap properties{{"a.none", std::monostate{}},
                         {"b.integer", std::int64_t{-42}},
                         {"c.number", 0.25},
                         {"d.text", std::string("VelmoRoomDevice Model")},
                         {"e.time", kSixtieth}};
  FormatInfo format{0x32767579, 1280, 720, kSixtieth, kSixtieth, {}};
  FormatInfo withDurations{
      0x42475241, 640, 480, Time{1, 30, 1, 0}, Time{1, 15, 1, 0}, {Time{1, 30, 1, 0}, Time{1, 15, 1, 7}}};
  // Where a field has a range, its ends are tried: slots 0 and kSurfaceSlots - 1, surface counts
  // up to kMaxStreamSurfaces, and release lists of 1 and kMaxReleasesPerMessage.
  return {
      Hello{1, 4242, "velmo-camera"},
      HelloReply{1, true, "", 77},
      HelloReply{2, false, "refused", 77},
      ListDevices{3, {"CMIOExtensionPropertyDeviceModel", "CMIOExtensionPropertyDeviceTransportType"}},
      DeviceList{3,
                 true,
                 "",
                 {DeviceInfo{uuid(1), "Camera (Velmo Rooom Device)", "", properties},
                  DeviceInfo{uuid(9), "Second", "legacy-id", {}}}},
      ListStreams{4, uuid(1)},
      StreamList{
          4,
          true,
          "",
          {StreamInfo{
              uuid(2), "VelmoRoomDevice.Video", Direction::source, ClockType::hostTime, {format, withDurations}}}},
      StreamList{5, false, "No device", {}},
      ListAvailableProperties{6, Target::stream, uuid(2)},
      AvailableProperties{6, true, "", {"CMIOExtensionPropertyStreamActiveFormatIndex"}},
      GetProperties{7, Target::device, uuid(1), {"x"}},
      Properties{7, true, "", properties},
      SetProperties{8, Target::provider, Uuid{}, properties},
      StartStream{9, uuid(2)},
      StopStream{10, uuid(2)},
      Result{10, false, "The client has not started stream"},
      Bye{},
      Sample{uuid(2), 123456789012ull, 0x32767579, 1280, 720, 2560, 1843200, Time{99, 1000000000, 1, 0},
             Time{0, 0, 0, 0}, 99, 0x41, 3},
      ReleaseSample{uuid(2), 123456789012ull},
      StreamSurfaces{uuid(2), 6, 1843200},
      StreamSurfaces{uuid(3), kMaxStreamSurfaces, 1},
      WantStreamSurfaces{},
      WantStreamSurfaces{3},
      WantStreamSurfaces{kMaxStreamSurfaces},
      KeepSurfaces{},
      SlotSample{Sample{uuid(2), 7, 0x32767579, 1280, 720, 2560, 1843200, kSixtieth, kSixtieth, 5, 0, 0}, 0},
      SlotSample{Sample{uuid(3), 8, 0x42475241, 1280, 720, 5120, 3686400, kSixtieth, kSixtieth, 6, 1, 2},
                 kSurfaceSlots - 1},
      ReleaseSamples{{ReleaseSample{uuid(2), 5}}, 7},
      ReleaseSamples{std::vector<ReleaseSample>(kMaxReleasesPerMessage, ReleaseSample{uuid(3), 9}), 1ull << 40},
  };
}

TEST(CameraServiceProtocolTest, EveryMessageRoundTrips) {
  for (const Message& message : everyMessage()) {
    SCOPED_TRACE(typeName(typeOf(message)));
    const auto bytes = encode(message);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(bytes->size(), kHeaderSize);
    std::string error;
    const auto header = decodeHeader(*bytes, &error);
    ASSERT_TRUE(header) << error;
    EXPECT_EQ(header->magic, kMagic);
    EXPECT_EQ(header->version, kVersion);
    EXPECT_EQ(header->type, static_cast<std::uint16_t>(typeOf(message)));
    EXPECT_EQ(header->bodyLength, bytes->size() - kHeaderSize);
    const auto decoded = decode(*bytes);
    ASSERT_TRUE(decoded.message) << decoded.error;
    EXPECT_TRUE(*decoded.message == message);
  }
}

TEST(CameraServiceProtocolTest, HeaderIsLittleEndianMagicVersionTypeLength) {
  const auto bytes = encode(StartStream{0x01020304, uuid(0)});
  ASSERT_TRUE(bytes);
  // Magic in four bytes, version 1 and type 12 in two each, then a length of 20: 4 for the request
  // ID and 16 for the UUID. The header's own bytes are not counted.
  const Bytes expectedHeader{0x73, 0x6D, 0x63, 0x76, 0x01, 0x00, 12, 0x00, 20, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + kHeaderSize), expectedHeader);
  EXPECT_EQ(Bytes(bytes->begin() + kHeaderSize, bytes->begin() + kHeaderSize + 4), (Bytes{4, 3, 2, 1}));
}

TEST(CameraServiceProtocolTest, EncoderRefusesMessagesAboveTheLimit) {
  // One text field that alone fills the body: the header makes it too big.
  Result big{1, false, std::string(kMaxBodySize, 'x')};
  EXPECT_FALSE(encode(big).has_value());
  // Request ID, flag and text length take 4 + 1 + 4 bytes of the body, so this text fills it to
  // the last byte, while the one above is nine bytes over.
  Result fits{1, false, std::string(kMaxBodySize - 4 - 1 - 4, 'x')};
  const auto bytes = encode(fits);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), kMaxMessageSize);
  EXPECT_TRUE(decode(*bytes).message.has_value());
}

// Helpers to build malformed packets from good ones.
Bytes encoded(const Message& m) { return *encode(m); }
// length is written as given and not compared with body, which lets a caller state a wrong one.
Bytes withHeader(std::uint32_t magic, std::uint16_t version, std::uint16_t type, std::uint32_t length, Bytes body) {
  Bytes b;
  // Appends the low n bytes of v, lowest first: version 2 in two bytes becomes 02 00.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(magic, 4);
  le(version, 2);
  le(type, 2);
  le(length, 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes body(Bytes whole) { return Bytes(whole.begin() + kHeaderSize, whole.end()); }
// Works on a copy, so one good packet can serve several cases; at() throws on an offset outside
// the packet.
Bytes patched(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}
// Makes the header's length, at offset 8, agree with the bytes present, so that decode gets past
// the length check to the fault in the body. b must hold a whole header, or the subtraction wraps.
Bytes relength(Bytes b) {
  const auto n = static_cast<std::uint32_t>(b.size() - kHeaderSize);
  std::memcpy(b.data() + 8, &n, 4);
  return b;
}

struct Malformed {
  const char* name;
  Bytes packet;
  const char* errorContains;
};

std::vector<Malformed> malformedPackets() {
  const Bytes result = encoded(Result{1, true, "ok"});
  const Bytes props = encoded(Properties{1, true, "", {{"a", std::int64_t{1}}, {"b", std::int64_t{2}}}});
  const Bytes list = encoded(ListStreams{1, uuid(0)});
  // Properties body: id(4) ok(1) error(4+0) count(4) then "a": len(4) 'a' tag(1) value(8)
  const std::size_t firstKey = kHeaderSize + 4 + 1 + 4 + 4;
  Bytes outOfOrder = props;
  outOfOrder[firstKey + 4] = 'c';  // "c" then "b"
  Bytes duplicate = props;
  duplicate[firstKey + 4] = 'b';  // "b" then "b"
  Bytes badTag = props;
  // The tag follows the key's length field and its one letter, 4 + 1 bytes past firstKey.
  badTag[firstKey + 5] = 9;
  Bytes hugeCount = props;
  // The highest byte of the count that stands just before the first key: 2 becomes 0x7F000002, far
  // more entries than the body could hold.
  hugeCount[firstKey - 4 + 3] = 0x7F;
  Bytes trailing = list;
  trailing.push_back(0);
  trailing = relength(trailing);
  Bytes textPastEnd = result;
  textPastEnd[kHeaderSize + 5] = 200;  // error text length 200, 2 bytes present
  Bytes sampleShort = encoded(Sample{});
  sampleShort.pop_back();
  sampleShort = relength(sampleShort);
  const Bytes surfaces = encoded(StreamSurfaces{uuid(2), 6, 1843200});
  // The body is 16 bytes of UUID, 4 of count and 8 of size; the cut takes off exactly the size.
  Bytes surfacesShort = Bytes(surfaces.begin(), surfaces.end() - 8);
  surfacesShort = relength(surfacesShort);
  Bytes wantWithBody = encoded(WantStreamSurfaces{});
  wantWithBody.push_back(0);
  wantWithBody = relength(wantWithBody);
  const Bytes wantThree = encoded(WantStreamSurfaces{3});
  // The count is the last four bytes, low byte first, so patching this one byte turns 3 into 0 or
  // 9.
  const std::size_t wantCount = wantThree.size() - 4;
  const Bytes slotSample = encoded(SlotSample{Sample{}, 1});
  // ReleaseSamples body: count(4), then 24 bytes each, then the count read (8).
  Bytes noReleases =
      withHeader(kMagic, kVersion, static_cast<std::uint16_t>(MessageType::releaseSamples), 12, Bytes(12, 0));
  // One more than the decoder takes. The encoder does not enforce this limit, or encoded() would
  // have nothing to dereference.
  Bytes tooManyReleases = encoded(ReleaseSamples{std::vector<ReleaseSample>(kMaxReleasesPerMessage + 1), 0});
  const Bytes oneRelease = encoded(ReleaseSamples{{ReleaseSample{uuid(2), 5}}, 7});
  Bytes releasesShort = relength(Bytes(oneRelease.begin(), oneRelease.end() - 8));
  // The true body length, 4 + 1 + 4 + 2 = 11, for the handmade headers in which only the version
  // or the type is to be wrong.
  const auto resultLength = static_cast<std::uint32_t>(body(result).size());
  // The expected texts name the failing check, so a packet refused for some other reason fails the
  // test. In "longer than said" the low byte of the length drops from 11 to 1 while the body stays
  // whole.
  return {
      {"empty", {}, "shorter than its header"},
      {"short header", Bytes(result.begin(), result.begin() + 7), "shorter than its header"},
      {"garbage", Bytes(40, 0xAB), "bad magic"},
      {"other version", withHeader(kMagic, 2, 14, resultLength, body(result)), "unsupported protocol version 2"},
      {"oversized length", withHeader(kMagic, kVersion, 14, 0xFFFFFFFFu, body(result)), "exceeds the maximum"},
      {"truncated body", Bytes(result.begin(), result.end() - 1), "does not match"},
      {"longer than said", patched(result, 8, 1), "does not match"},
      {"type zero", withHeader(kMagic, kVersion, 0, resultLength, body(result)), "unknown message type 0"},
      {"type past the last", withHeader(kMagic, kVersion, 23, resultLength, body(result)), "unknown message type 23"},
      {"slot past the last", patched(slotSample, slotSample.size() - 4, kSurfaceSlots),
       "slot sample message: surface slot 8, not below 8"},
      {"no releases", noReleases, "release samples message: 0 releases, not 1 to 32"},
      {"too many releases", tooManyReleases, "release samples message: 33 releases, not 1 to 32"},
      {"releases without the count read", releasesShort, "release samples message: message ends inside a field"},
      {"no surfaces", patched(surfaces, kHeaderSize + 16, 0), "stream surfaces message: 0 surfaces, not 1 to 8"},
      {"too many surfaces", patched(surfaces, kHeaderSize + 16, 9), "stream surfaces message: 9 surfaces, not 1 to 8"},
      {"surfaces without their size", surfacesShort, "stream surfaces message: message ends inside a field"},
      {"asking for surfaces with a body", wantWithBody, "1 bytes after the end of the want stream surfaces message"},
      {"asking for no surfaces", patched(wantThree, wantCount, 0),
       "want stream surfaces message: 0 surfaces, not 1 to 8"},
      {"asking for too many surfaces", patched(wantThree, wantCount, 9),
       "want stream surfaces message: 9 surfaces, not 1 to 8"},
      {"boolean two", patched(result, kHeaderSize + 4, 2), "boolean field holds 2"},
      {"target three", patched(encoded(GetProperties{1, Target::provider, uuid(0), {}}), kHeaderSize + 4, 3),
       "unknown target 3"},
      {"keys out of order", outOfOrder, "out of order"},
      {"duplicate keys", duplicate, "out of order or repeated"},
      {"unknown value tag", badTag, "unknown property value tag 9"},
      {"count larger than the body", hugeCount, "exceeds the message"},
      {"text past the end", textPastEnd, "exceeds the message"},
      {"trailing bytes", trailing, "1 bytes after the end of the list streams message"},
      {"sample cut short", sampleShort, "sample message: message ends inside a field"},
  };
}

TEST(CameraServiceProtocolTest, MalformedPacketsAreRejectedWithTheirReason) {
  for (const auto& c : malformedPackets()) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode(c.packet);
    EXPECT_FALSE(decoded.message.has_value());
    EXPECT_NE(decoded.error.find(c.errorContains), std::string::npos) << decoded.error;
  }
}

TEST(CameraServiceProtocolTest, EveryPrefixOfAGoodPacketIsRejected) {
  const Bytes whole = encoded(everyMessage()[4]);  // the device list, with every value kind
  // n stops one short of the whole packet, which would decode.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    // A prefix shorter than the header has no length to correct. From there on the length is made
    // true, so the refusal has to come from reading the body and not from the length check.
    if (n >= kHeaderSize) prefix = relength(prefix);  // a consistent header over a cut body
    EXPECT_FALSE(decode(prefix).message.has_value()) << n;
  }
}

}  // namespace
