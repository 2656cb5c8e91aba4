#include "framelink/FrameLink.h"

#include <gtest/gtest.h>

#include <string>

namespace framelink {
namespace {

// A literal passed here ends at its first zero byte, as string_view measures it like a C string;
// headers, which contain zeros, are written as Bytes instead.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Authentication, IsTwentyFiveBytesAndParsesBack) {
  for (auto version : {kExtensionDriverVersion, kPlugInDriverVersion}) {
    const std::string message = authenticationMessage(version, "20261218");
    ASSERT_EQ(message.size(), kAuthenticationLength);
    EXPECT_EQ(message, std::string(kClientKindTag) + "_" + std::string(version) + "_20261218");
    const auto parsed = parseAuthentication(bytesOf(message));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->tag, kClientKindTag);
    EXPECT_EQ(parsed->driverVersion, version);
    EXPECT_EQ(parsed->dateStamp, "20261218");
  }
  EXPECT_NE(kExtensionDriverVersion, kPlugInDriverVersion);
  // This has the full 25 bytes, 4+1+11+1+8, but a hyphen where the first underscore belongs, so
  // the length alone does not make a message valid.
  EXPECT_FALSE(parseAuthentication(bytesOf("KQDR-02.01.00.00_20261218")));
  EXPECT_FALSE(parseAuthentication(bytesOf("short")));
}

struct ReplyCase {
  const char* name;
  std::string reply;
  bool extensionAccepts;
  bool plugInAccepts;
};

class VersionReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(VersionReply, IsJudgedByEachClientsRule) {
  const auto& c = GetParam();
  EXPECT_EQ(extensionAcceptsVersionReply(bytesOf(c.reply), "20261218"), c.extensionAccepts);
  EXPECT_EQ(plugInAcceptsVersionReply(bytesOf(c.reply), "20261218"), c.plugInAccepts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionReply,
    ::testing::Values(ReplyCase{"SameShapeAsTheAuthentication", "ABCD_09.09.09.09_20261218", true, true},
                      ReplyCase{"StampOfTheDayBefore", "ABCD_09.09.09.09_20261217", false, false},
                      ReplyCase{"OnlyTwoParts", "ABCD-09.09.09.09_20261218", false, true},
                      ReplyCase{"StampInsideTheLastPart", "ABCD_09.09.09_x20261218xx", false, true},
                      ReplyCase{"ThirdPartRightButMoreParts", "AB_09.09_20261218_0000000", true, false},
                      ReplyCase{"InvalidUtf8BeforeTheStamp", std::string("\xff\xfe") + "CD_09.09.09.09_20261218", true,
                                false},
                      ReplyCase{"InvalidUtf8InTheStamp", "ABCD_09.09.09.09_2026121\xff", false, false},
                      ReplyCase{"Empty", "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApplicationName, CarriesItsLengthLittleEndian) {
  const std::string name = applicationName("Other");
  EXPECT_EQ(name, "KQAppName_Other");
  // The prefix has 10 characters and "Other" 5, hence 15, or 0x0F.
  EXPECT_EQ(applicationNameLength(name), (Bytes{0x0F, 0, 0, 0}));
  EXPECT_EQ(applicationName("(null)"), "KQAppName_(null)");
  // The mask leaves 0x0304, a string of 772 bytes, whose two differing length bytes show that the
  // low one comes first.
  EXPECT_EQ(applicationNameLength(std::string(0x01020304 & 0xFFFF, 'x')), (Bytes{0x04, 0x03, 0, 0}));
}

struct HeaderCase {
  Bytes bytes;
  std::uint8_t packetType;
  std::uint16_t commandType;
  std::uint16_t errorCode;
  std::int32_t payloadLength;
};

TEST(Header, FieldsUseOppositeByteOrders) {
  const HeaderCase cases[] = {
      {{0x02, 0x00, 0x20, 0x1C, 0x00}, 2, 0x0020, 0x1C00, 1843200},                          // a full frame
      {{0x01, 0x00, 0x02, 0x03, 0xEB}, 1, 2, 1003, static_cast<std::int32_t>(0xEB030200u)},  // error report 1003
      {{0x02, 0xFF, 0xFF, 0xFF, 0xFF}, 2, 0xFFFF, 0xFFFF, -1},
      {{0x02, 0x00, 0x00, 0x00, 0x80}, 2, 0x0000, 0x0080, INT32_MIN},
      {{0x07, 0x05, 0x00, 0x00, 0x00}, 7, 0x0500, 0, 5},
  };
  for (const auto& c : cases) {
    HeaderView header(c.bytes);
    EXPECT_EQ(header.packetType(), c.packetType);
    EXPECT_EQ(header.commandType(), c.commandType);
    EXPECT_EQ(header.errorCode(), c.errorCode);
    EXPECT_EQ(header.payloadLength(), c.payloadLength);
  }
}

TEST(Header, EncodersProduceTheDocumentedBytes) {
  EXPECT_EQ(dataHeader(1843200), (Bytes{0x02, 0x00, 0x20, 0x1C, 0x00}));
  EXPECT_EQ(commandHeader(kCommandErrorReport, 1003), (Bytes{0x01, 0x00, 0x02, 0x03, 0xEB}));
  // The encoder does not refuse a negative length; judging the range is left to
  // checkPayloadLength.
  EXPECT_EQ(dataHeader(-1), (Bytes{0x02, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// Lengths 5 and 25 lie within the range but are refused because they equal the header's and the
// version reply's own lengths.
TEST(PayloadLength, OnlyLengthsThatCannotBeMistakenAndFitAreAccepted) {
  const std::pair<std::int64_t, PayloadLengthCheck> cases[] = {
      {INT32_MIN, PayloadLengthCheck::belowOne},
      {-1, PayloadLengthCheck::belowOne},
      {0, PayloadLengthCheck::belowOne},
      {1, PayloadLengthCheck::ok},
      {5, PayloadLengthCheck::headerLength},
      {25, PayloadLengthCheck::versionReplyLength},
      {static_cast<std::int64_t>(kFrameBytes), PayloadLengthCheck::ok},
      {kMaxPayloadLength, PayloadLengthCheck::ok},
      {kMaxPayloadLength + 1, PayloadLengthCheck::aboveMaximum},
      {INT32_MAX, PayloadLengthCheck::aboveMaximum},
  };
  for (auto [length, expected] : cases) EXPECT_EQ(checkPayloadLength(length), expected) << length;
}

// An empty result equals no text, so these comparisons also fail if a code is missing from the
// table.
TEST(ErrorCodes, MapToTheirTextsAndNothingOutsideTheTable) {
  EXPECT_EQ(errorCodeText(1001), "DEVICE_NOT_CONNECTED");
  EXPECT_EQ(errorCodeText(1002), "DEVICE_DISCONNECTED");
  EXPECT_EQ(errorCodeText(1003), "DEVICE_BUSY");
  EXPECT_EQ(errorCodeText(1004), "DEVICE_UNKNOWN_ERROR");
  EXPECT_EQ(errorCodeText(1005), "SENDER_NOT_AVAILABLE");
  EXPECT_FALSE(errorCodeText(1000));
  EXPECT_FALSE(errorCodeText(1006));
}

TEST(Utf8, LossyDecodingReplacesEachInvalidSequence) {
  EXPECT_EQ(decodeUtf8Lossy(bytesOf("a\xff"
                                    "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decodeUtf8Lossy(bytesOf("\xE2\x82\xAC")), "\xE2\x82\xAC");
  EXPECT_EQ(decodeUtf8Lossy(bytesOf("\xE2\x82")), "\xEF\xBF\xBD");              // truncated sequence: one replacement
  EXPECT_EQ(decodeUtf8Lossy(bytesOf("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_FALSE(decodeUtf8Strict(bytesOf("\xED\xA0\x80")));                      // surrogate
  EXPECT_EQ(decodeUtf8Strict(bytesOf("_x_")), "_x_");
  EXPECT_EQ(splitAtUnderscore("_a__b_").size(), 5u);
}

}  // namespace
}  // namespace framelink
