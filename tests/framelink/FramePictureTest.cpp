#include "framelink/FramePicture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::uint8_t kBlack[4] = {0x80, 0x10, 0x80, 0x10};
constexpr std::size_t kRow = framelink::kFrameBytesPerRow;
constexpr std::size_t kRows = 3;

// A picture of kRows rows with `padding` extra bytes per row, all 0xEE, so
// that untouched bytes show.
struct Picture {
  // bytesPerRow must stay declared before bytes, because members are initialised in that order and
  // the buffer size is computed from it. The 16 extra bytes show a write past the last row.
  explicit Picture(std::size_t padding) : bytesPerRow(kRow + padding), bytes(bytesPerRow * kRows + 16, 0xEE) {}
  std::size_t bytesPerRow;
  std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> payloadOf(std::size_t length) {
  std::vector<std::uint8_t> payload(length);
  for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return payload;
}

// `inPlace`: whether the payload, received straight into the picture's
// memory, may stand for the copy.
TEST(FramePictureTest, RowsCutOrFilledWithBlackAndNothingOutsideTouched) {
  const struct {
    const char* name;
    std::size_t length;
    std::size_t padding;
    bool inPlace;
  } cases[] = {
      {"whole picture", kRow * kRows, 0, true},
      {"longer than the picture", kRow * kRows + 999, 0, false},
      {"one byte longer", kRow * kRows + 1, 0, false},
      {"one byte short", kRow * kRows - 1, 0, false},
      {"one row short", kRow * (kRows - 1), 0, false},
      {"one and a half rows", kRow + kRow / 2, 0, false},
      {"one byte", 1, 0, false},
      {"padded rows", kRow * kRows, 64, false},
      {"padded rows, a padded picture's length", (kRow + 64) * kRows, 64, false},
      {"padded rows, short payload", kRow * 2 + 5, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture picture(c.padding);
    const auto payload = payloadOf(c.length);
    EXPECT_EQ(framelink::payloadIsPicture(c.length, picture.bytesPerRow, kRows), c.inPlace);
    framelink::copyPayloadToPicture(payload, picture.bytes.data(), picture.bytesPerRow, kRows);
    if (c.inPlace) {
      // The copy's picture is the payload as it came, byte for byte.
      ASSERT_EQ(std::vector<std::uint8_t>(picture.bytes.begin(), picture.bytes.begin() + c.length), payload);
    }
    for (std::size_t row = 0; row < kRows; ++row) {
      for (std::size_t x = 0; x < picture.bytesPerRow; ++x) {
        const std::uint8_t got = picture.bytes[row * picture.bytesPerRow + x];
        const std::size_t from = row * kRow + x;
        std::uint8_t want = 0xEE;  // row padding stays as it was
        if (x < kRow) want = from < c.length ? payload[from] : kBlack[x % 4];
        ASSERT_EQ(got, want) << "row " << row << " byte " << x;
      }
    }
    for (std::size_t i = picture.bytesPerRow * kRows; i < picture.bytes.size(); ++i) {
      ASSERT_EQ(picture.bytes[i], 0xEE) << "past the picture at " << i;
    }
  }
}

}  // namespace
