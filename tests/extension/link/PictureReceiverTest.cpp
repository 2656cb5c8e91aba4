// Where the link client reads a payload: a whole frame into a picture of the
// camera's format, anything else into a buffer of its own.

#include "extension/link/PictureReceiver.h"

#include <gtest/gtest.h>

#include "framelink/FrameLink.h"
#include "platform/corevideo/CVPixelBufferSurface.h"

namespace {

constexpr std::size_t kFrame = framelink::kFrameBytes;

TEST(PictureReceiver, OnlyAWholeFrameOverUnpaddedRowsGetsAPicture) {
  const struct {
    const char* name;
    std::size_t length;
    std::size_t rowAlignment;
    bool picture;
  } cases[] = {
      {"a whole frame", kFrame, 0, true},
      {"a whole frame, rows aligned to 512 (no padding at 2560)", kFrame, 512, true},
      {"a whole frame, rows padded to 3072", kFrame, 1024, false},
      {"a padded picture's length", 3072 * 720, 1024, false},
      {"one byte short", kFrame - 1, 0, false},
      {"one byte long", kFrame + 1, 0, false},
      {"one row", framelink::kFrameBytesPerRow, 0, false},
      {"a header", framelink::kHeaderLength, 0, false},
      {"nothing", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = PictureReceiver(c.rowAlignment).targetFor(c.length);
    ASSERT_EQ(target.has_value(), c.picture);
    if (!target) continue;
    CVPixelBufferRef picture = target->picture.get();
    ASSERT_TRUE(picture);
    ASSERT_TRUE(target->buffer);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(picture), kCVPixelFormatType_422YpCbCr8);
    EXPECT_EQ(CVPixelBufferGetWidth(picture), 1280u);
    EXPECT_EQ(CVPixelBufferGetHeight(picture), 720u);
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(picture), 2560u);
    EXPECT_EQ(CVPixelBufferGetDataSize(picture), kFrame);
    // The read's bytes are the picture's pixels, all of them.
    EXPECT_EQ(target->buffer->length(), kFrame);
    EXPECT_EQ(target->buffer->bytes(), CVPixelBufferGetBaseAddress(picture));
    // Shared memory, as every picture the conversion makes, for the camera's clients.
    EXPECT_GE(CVPixelBufferGetIOSurfaceFileDescriptor(picture), 0);
  }
}

TEST(PictureReceiver, ThePictureIsLockedForWritingWhileItsBufferLivesAndEachTargetIsFresh) {
  PictureReceiver receiver;
  auto first = receiver.targetFor(kFrame);
  auto second = receiver.targetFor(kFrame);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->picture.get(), second->picture.get());
  EXPECT_NE(first->buffer->bytes(), second->buffer->bytes());

  std::fill_n(first->buffer->mutableBytes(), kFrame, std::uint8_t{0x5A});
  cf::Ref<CVPixelBufferRef> picture = first->picture;
  first.reset();  // the buffer goes, and with it the write lock
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(picture.get(), 0), kCVReturnInvalidArgument) << "still locked";
  ASSERT_EQ(CVPixelBufferLockBaseAddress(picture.get(), kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  const auto* pixels = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(picture.get()));
  EXPECT_EQ(std::count(pixels, pixels + kFrame, std::uint8_t{0x5A}), static_cast<std::ptrdiff_t>(kFrame));
  CVPixelBufferUnlockBaseAddress(picture.get(), kCVPixelBufferLock_ReadOnly);
}

}  // namespace
