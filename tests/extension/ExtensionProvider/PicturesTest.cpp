// The two kinds of picture: a received frame copied into a '2vuy' buffer,
// and the status cards drawn into 'BGRA' buffers.

#include <gtest/gtest.h>

#include "tests/extension/ExtensionProvider/PumpFixture.h"

namespace {

using velmo::test::PumpFixture;

// Checks pictures in two ways: the pixel memory itself, read under a read-only lock, and the
// format description the device holds afterwards. That description is state shared by both ways of
// making a picture, and each call leaves it matching its own kind, so the tests make one kind
// first to see the other replace it.
class Pictures : public PumpFixture {
 protected:
  // Keeps the buffer locked for its own lifetime, since the base address may be used only between
  // lock and unlock. It does not retain the buffer, so declare it after the owner and it is
  // destroyed first.
  struct Locked {
    explicit Locked(CVPixelBufferRef buffer) : buffer(buffer) {
      CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
      base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
      bytesPerRow = CVPixelBufferGetBytesPerRow(buffer);
    }
    ~Locked() { CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly); }
    // Steps four bytes a pixel, so it fits the BGRA cards but not the two-byte 2vuy frames. Rows
    // advance by the buffer's real stride, which may include padding.
    const std::uint8_t* pixel(std::size_t x, std::size_t y) const { return base + y * bytesPerRow + 4 * x; }
    CVPixelBufferRef buffer;
    const std::uint8_t* base;
    std::size_t bytesPerRow;
  };
  OSType describedFormat() const { return CMFormatDescriptionGetMediaSubType(device->_videoDescription.get()); }
};

TEST_F(Pictures, AReceivedFrameIsCopiedByteForByteAndDescribedAs2vuy) {
  const auto frame = payload(11);
  link->dataqueue.enequeue(frame);
  device->createPixelBufferforErrorCode(1);
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_32BGRA);
  auto buffer = device->createCVPixelBufferWithSuccess();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_422YpCbCr8);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), kCVPixelFormatType_422YpCbCr8);
  EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), 1280u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 720u);
  Locked locked(buffer.get());
  // 1280 pixels of 2 bytes, so no row padding. The single memcmp below relies on this: 2560 * 720
  // is the payload's whole 1843200 bytes.
  ASSERT_EQ(locked.bytesPerRow, 2560u);
  EXPECT_EQ(std::memcmp(locked.base, frame->bytes(), frame->length()), 0);
  EXPECT_GE(CVPixelBufferGetIOSurfaceFileDescriptor(buffer.get()), 0);  // shared memory, for the clients
}

TEST_F(Pictures, NoPayloadNoBufferButTheDescriptionIsRebuilt) {
  // Leaves the description at BGRA, so finding 2vuy below shows it was changed although the queue
  // was empty and no buffer came back.
  device->createPixelBufferforErrorCode(2);
  EXPECT_FALSE(device->createCVPixelBufferWithSuccess());
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_422YpCbCr8);
}

struct CardCase {
  int code;
  const char* text;
};

class StatusCard : public Pictures, public ::testing::WithParamInterface<CardCase> {};

TEST_P(StatusCard, IsBlackWithWhiteTextCentredAndItsFirstLine330PixelsDown) {
  auto card = device->createPixelBufferforErrorCode(GetParam().code);
  ASSERT_TRUE(card);
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_32BGRA);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(card.get()), kCVPixelFormatType_32BGRA);
  EXPECT_EQ(CVPixelBufferGetWidth(card.get()), 1280u);
  EXPECT_EQ(CVPixelBufferGetHeight(card.get()), 720u);
  Locked locked(card.get());
  // The box starts inside out, so the first inked pixel sets all four edges. With no ink it stays
  // that way, and the check on white stops the test before the edges are used.
  std::size_t top = 720, bottom = 0, left = 1280, right = 0, white = 0;
  for (std::size_t y = 0; y < 720; ++y) {
    for (std::size_t x = 0; x < 1280; ++x) {
      const std::uint8_t* p = locked.pixel(x, y);
      ASSERT_EQ(p[3], 0xFF) << x << "," << y;  // opaque
      // Grey levels only: text is white, anti-aliased over black.
      ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
      if (p[0] == 0) continue;
      top = std::min(top, y);
      bottom = std::max(bottom, y);
      left = std::min(left, x);
      right = std::max(right, x);
      white += p[0] == 0xFF;
    }
  }
  ASSERT_GT(white, 100u) << "no text drawn for " << GetParam().text;
  // The line box starts at row 330; a 60-point capital's ink a little lower.
  EXPECT_GE(top, 330u);
  EXPECT_LT(top, 330u + 30u);
  EXPECT_LT(bottom, 330u + 80u);
  // Centred across the full width, within a few pixels of side bearing.
  const long leftMargin = static_cast<long>(left), rightMargin = 1279 - static_cast<long>(right);
  EXPECT_LE(std::abs(leftMargin - rightMargin), 8) << left << ".." << right;
}

// The text only labels failures; it is never compared with what was drawn.
INSTANTIATE_TEST_SUITE_P(Codes, StatusCard,
                         ::testing::Values(CardCase{1, "CONNECTING I..."}, CardCase{2, "CONNECTING II..."},
                                           CardCase{5, "NO SIGNAL..."}, CardCase{0, "Velmo is not Running."},
                                           CardCase{6, "Velmo is not Running."}, CardCase{-1, "Velmo is not Running."}),
                         [](const auto& info) {
                           // Test names may not contain a minus sign, so -1 becomes CodeMinus1.
                           const int code = info.param.code;
                           return code < 0 ? "CodeMinus" + std::to_string(-code) : "Code" + std::to_string(code);
                         });

TEST_F(Pictures, CardsDifferByTextAndOtherCodesShareOneText) {
  const auto one = cardPixels(1), two = cardPixels(2), three = cardPixels(3), four = cardPixels(4), five = cardPixels(5);
  EXPECT_NE(one, two);
  EXPECT_NE(two, three);
  EXPECT_NE(three, four);
  EXPECT_NE(one, five);
  EXPECT_EQ(cardPixels(0), cardPixels(6));
  EXPECT_EQ(cardPixels(-1), cardPixels(6));
  EXPECT_NE(cardPixels(6), one);
}

}  // namespace
