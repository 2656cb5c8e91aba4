// The two kinds of picture: a received frame as a '2vuy' buffer (the
// buffer it was received into, or a copy), and the status cards drawn into
// 'BGRA' buffers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "extension/link/PictureReceiver.h"
#include "framelink/FrameLink.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/corevideo/CVPixelBufferSurface.h"
#include "tests/extension/ExtensionProvider/PumpFixture.h"

namespace {

using velmo::test::PumpFixture;

// Fixture for tests that call the device's two picture makers directly and read the pixels back,
// instead of going through the pump's ticks. Both makers leave their format in the device's shared
// `_videoDescription`, so the order of calls within a test matters.
class Pictures : public PumpFixture {
 protected:
  // Holds a read-only lock for its own lifetime, because the base address is meant for use while
  // the buffer is locked. It stores a bare reference, so declare it after the owning ref: locals
  // are destroyed in reverse order, and the unlock then comes before the release. Don't copy it,
  // since each copy would unlock once more.
  struct Locked {
    explicit Locked(CVPixelBufferRef buffer) : buffer(buffer) {
      CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly);
      base = static_cast<const std::uint8_t*>(CVPixelBufferGetBaseAddress(buffer));
      bytesPerRow = CVPixelBufferGetBytesPerRow(buffer);
    }
    ~Locked() { CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly); }
    // Fits four-byte BGRA pixels; '2vuy' has two bytes a pixel, so those tests compare whole
    // buffers from `base`. The row offset uses the buffer's own stride, which may include padding:
    // with 5120 bytes a row, pixel (10, 2) lies at 2 * 5120 + 40 = 10280.
    const std::uint8_t* pixel(std::size_t x, std::size_t y) const { return base + y * bytesPerRow + 4 * x; }
    CVPixelBufferRef buffer;
    const std::uint8_t* base;
    std::size_t bytesPerRow;
  };
  // Reads what the last picture maker left on the device, not the format of a particular buffer.
  OSType describedFormat() const { return CMFormatDescriptionGetMediaSubType(device->_videoDescription.get()); }
};

TEST_F(Pictures, AReceivedFrameIsCopiedByteForByteAndDescribedAs2vuy) {
  const auto frame = payload(11);
  link->dataqueue.enequeue(frame);
  // Drawing a card first sets the description to BGRA, so finding '2vuy' after the conversion
  // proves that the conversion changed it.
  device->createPixelBufferforErrorCode(1);
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_32BGRA);
  auto buffer = device->createCVPixelBufferWithSuccess();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_422YpCbCr8);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), kCVPixelFormatType_422YpCbCr8);
  EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), 1280u);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), 720u);
  Locked locked(buffer.get());
  // The single memcmp below is valid only for unpadded rows: 1280 * 2 = 2560 bytes, and 2560 * 720
  // = 1843200 for the picture. Hence an ASSERT, which stops the test first.
  ASSERT_EQ(locked.bytesPerRow, 2560u);
  EXPECT_EQ(std::memcmp(locked.base, frame->bytes(), frame->length()), 0);
  EXPECT_GE(CVPixelBufferGetIOSurfaceFileDescriptor(buffer.get()), 0);  // shared memory, for the clients
}

// A picture of the given geometry in shared memory, rows aligned to
// `rowAlignment` (0: the platform's).
cf::Ref<CVPixelBufferRef> makePicture(std::size_t width, std::size_t height, OSType format,
                                      std::size_t rowAlignment = 0) {
  auto attributes = cf::adopt(CFDictionaryCreateMutable(kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks,
                                                        &kCFTypeDictionaryValueCallBacks));
  auto surface = cf::adopt(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
  // An empty properties dictionary is enough to ask for IOSurface backing with default settings.
  CFDictionarySetValue(attributes.get(), kCVPixelBufferIOSurfacePropertiesKey, surface.get());
  const auto alignment = static_cast<SInt64>(rowAlignment);
  auto alignmentNumber = cf::adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &alignment));
  // With 0 the key is left out altogether, rather than passing an alignment of zero.
  if (rowAlignment)
    CFDictionarySetValue(attributes.get(), kCVPixelBufferBytesPerRowAlignmentKey, alignmentNumber.get());
  cf::Ref<CVPixelBufferRef> picture;
  // The status is not looked at here; the caller asserts that the returned ref is set.
  CVPixelBufferCreate(kCFAllocatorDefault, width, height, format, attributes.get(), picture.put());
  return picture;
}

// `length` bytes over `picture`'s pixels, filled from `bytes`; the view keeps the picture.
NSDataRef viewOf(const cf::Ref<CVPixelBufferRef>& picture, const NSData& bytes, std::size_t length) {
  auto* base = CVPixelBufferGetBaseAddress(picture.get());
  // The smaller length bounds the copy, so a view one byte shorter than the frame drops the
  // frame's last byte. `length` itself must fit inside the picture's memory.
  std::memcpy(base, bytes.bytes(), std::min(length, bytes.length()));
  // The deallocator frees nothing. Its captured ref is what keeps the pixels alive for as long as
  // the data object exists.
  return NSData::dataWithBytesNoCopy(base, length, [keep = picture](void*, std::size_t) {});
}

TEST_F(Pictures, AFrameReceivedInAPictureIsSentAsThatPictureAndClientsSeeWhatItsCopyShows) {
  setFlags(true, false, true);
  const auto frame = payload(23);
  auto target = PictureReceiver().targetFor(frame->length());
  ASSERT_TRUE(target);
  std::memcpy(target->buffer->mutableBytes(), frame->bytes(), frame->length());
  // A second ref taken before the payload is moved into the queue, so the picture that comes out
  // can be compared by identity.
  const cf::Ref<CVPixelBufferRef> received = target->picture;
  link->dataqueue.enequeue(LinkPayload(std::move(target->buffer), std::move(target->picture)));
  target.reset();
  link->dataqueue.enequeue(frame);  // the same bytes in a buffer of their own

  // The queue hands out the oldest payload first, so this call takes the one with a picture and
  // the next call takes the plain bytes. Swapping the two enqueues would swap the expectations
  // below.
  auto inPlace = device->createCVPixelBufferWithSuccess();
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_422YpCbCr8);
  auto copied = device->createCVPixelBufferWithSuccess();
  ASSERT_TRUE(inPlace && copied);
  EXPECT_EQ(inPlace.get(), received.get()) << "sent as it was received";
  EXPECT_NE(copied.get(), received.get());
  // Asked before `Locked` takes any lock of its own: a refused unlock means that no lock was
  // outstanding, while a successful one would reveal a lock left behind.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(received.get(), 0), kCVReturnInvalidArgument) << "left locked";
  for (CVPixelBufferRef picture : {inPlace.get(), copied.get()}) {
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(picture), kCVPixelFormatType_422YpCbCr8);
    EXPECT_EQ(CVPixelBufferGetWidth(picture), 1280u);
    EXPECT_EQ(CVPixelBufferGetHeight(picture), 720u);
    EXPECT_EQ(CVPixelBufferGetDataSize(picture), frame->length());
    Locked locked(picture);
    ASSERT_EQ(locked.bytesPerRow, 2560u);
    EXPECT_EQ(std::memcmp(locked.base, frame->bytes(), frame->length()), 0);
  }
  inPlace.reset();
  copied.reset();

  // Through the tick to a client: the same sample either way, the first in
  // the very memory the frame was received into.
  struct stat receivedSurface {};
  ASSERT_EQ(::fstat(CVPixelBufferGetIOSurfaceFileDescriptor(received.get()), &receivedSurface), 0);
  auto again = PictureReceiver().targetFor(frame->length());
  ASSERT_TRUE(again);
  std::memcpy(again->buffer->mutableBytes(), frame->bytes(), frame->length());
  struct stat againSurface {};
  // The inode identifies the shared memory whichever descriptor refers to it, so it can be matched
  // with the surface the client reports. It has to be read now, because the picture is moved away
  // in the next step.
  ASSERT_EQ(::fstat(CVPixelBufferGetIOSurfaceFileDescriptor(again->picture.get()), &againSurface), 0);
  link->dataqueue.enequeue(LinkPayload(std::move(again->buffer), std::move(again->picture)));
  again.reset();
  link->dataqueue.enequeue(frame);
  // Each tick sends one payload: the first the received picture, the second the copy. The flags
  // set at the top make the ticks take frames instead of drawing a card.
  device->frameTick();
  device->frameTick();
  const auto samples = subscriber->samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].surface, againSurface.st_ino);
  for (const auto& sample : samples) {
    EXPECT_EQ(sample.pixels, bytesOf(frame));
    EXPECT_EQ(sample.sample.mediaSubtype, kCVPixelFormatType_422YpCbCr8);
    EXPECT_EQ(sample.sample.width, 1280);
    EXPECT_EQ(sample.sample.height, 720);
    EXPECT_EQ(sample.sample.bytesPerRow, 2560u);
    EXPECT_EQ(sample.sample.dataSize, frame->length());
  }
}

// Bytes that lie in a picture the conversion would not have made itself
// are copied into a fresh one, exactly as bytes of their own would be.
TEST_F(Pictures, AReceivedPictureUnlikeTheOneTheCopyMakesIsNotSentButCopied) {
  const auto frame = payload(41);
  // Makes a new picture on each call, so the two cases that use it don't share memory.
  const auto whole = [] { return PictureReceiver().targetFor(framelink::kFrameBytes)->picture; };
  // Each case breaks a condition for sending in place. Aligning 2560 to 1024 gives rows of 3072;
  // BGRA needs four bytes a pixel instead of two; 640 * 1440 * 2 equals 1280 * 720 * 2, so length
  // alone can't tell those shapes apart. The last two have a fitting picture, but the bytes are
  // one too few or lie elsewhere.
  const struct {
    const char* name;
    cf::Ref<CVPixelBufferRef> picture;
    std::size_t length;
    bool bytesInPicture;
  } cases[] = {
      {"rows padded to 3072", makePicture(1280, 720, kCVPixelFormatType_422YpCbCr8, 1024), frame->length(), true},
      {"another format", makePicture(1280, 720, kCVPixelFormatType_32BGRA), frame->length(), true},
      {"another size of the same length", makePicture(640, 1440, kCVPixelFormatType_422YpCbCr8), frame->length(), true},
      {"one byte short of the picture", whole(), frame->length() - 1, true},
      {"the bytes in a buffer of their own", whole(), frame->length(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.picture);
    const NSDataRef bytes =
        c.bytesInPicture ? viewOf(c.picture, *frame, c.length) : NSData::dataWithBytes(frame->bytes(), c.length);
    link->dataqueue.enequeue(LinkPayload(bytes, c.picture));
    auto sent = device->createCVPixelBufferWithSuccess();
    // The same bytes without a picture can only be copied, which gives the reference result for
    // this case.
    link->dataqueue.enequeue(NSDataRef(NSData::dataWithBytes(bytes->bytes(), bytes->length())));
    auto copy = device->createCVPixelBufferWithSuccess();
    ASSERT_TRUE(sent && copy);
    EXPECT_NE(sent.get(), c.picture.get());
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(sent.get()), kCVPixelFormatType_422YpCbCr8);
    EXPECT_EQ(CVPixelBufferGetWidth(sent.get()), 1280u);
    EXPECT_EQ(CVPixelBufferGetHeight(sent.get()), 720u);
    Locked a(sent.get()), b(copy.get());
    ASSERT_EQ(a.bytesPerRow, b.bytesPerRow);
    // Compares whole rows, including the final byte that the short payload doesn't cover, so both
    // routes must fill it alike.
    EXPECT_EQ(std::memcmp(a.base, b.base, a.bytesPerRow * 720), 0);
  }
}

TEST_F(Pictures, NoPayloadNoBufferButTheDescriptionIsRebuilt) {
  // Leaves a BGRA description behind; otherwise the last check couldn't show that the call rebuilt
  // it despite the empty queue.
  device->createPixelBufferforErrorCode(2);
  EXPECT_FALSE(device->createCVPixelBufferWithSuccess());
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_422YpCbCr8);
}

// `text` serves only the failure message. The test checks where ink lies, not which letters it
// forms.
struct CardCase {
  int code;
  const char* text;
};

class StatusCard : public Pictures, public ::testing::WithParamInterface<CardCase> {};

// Scans every pixel for the bounding box of the ink, then checks that box against the expected
// layout.
TEST_P(StatusCard, IsBlackWithWhiteTextCentredAndItsFirstLine330PixelsDown) {
  auto card = device->createPixelBufferforErrorCode(GetParam().code);
  ASSERT_TRUE(card);
  EXPECT_EQ(describedFormat(), kCVPixelFormatType_32BGRA);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(card.get()), kCVPixelFormatType_32BGRA);
  EXPECT_EQ(CVPixelBufferGetWidth(card.get()), 1280u);
  EXPECT_EQ(CVPixelBufferGetHeight(card.get()), 720u);
  Locked locked(card.get());
  // The extremes start inverted, so the first inked pixel sets all four edges.
  std::size_t top = 720, bottom = 0, left = 1280, right = 0, white = 0;
  for (std::size_t y = 0; y < 720; ++y) {
    for (std::size_t x = 0; x < 1280; ++x) {
      const std::uint8_t* p = locked.pixel(x, y);
      ASSERT_EQ(p[3], 0xFF) << x << "," << y;  // opaque
      // Grey levels only: text is white, anti-aliased over black.
      ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]) << x << "," << y;
      // Faint anti-aliased edges count towards the box, but only full white adds to `white`.
      if (p[0] == 0) continue;
      top = std::min(top, y);
      bottom = std::max(bottom, y);
      left = std::min(left, x);
      right = std::max(right, x);
      white += p[0] == 0xFF;
    }
  }
  // Stops here when there is no ink, since the edges would still hold their starting values and
  // the checks below would mean nothing.
  ASSERT_GT(white, 100u) << "no text drawn for " << GetParam().text;
  // The line box starts at row 330; a 60-point capital's ink a little lower.
  EXPECT_GE(top, 330u);
  EXPECT_LT(top, 330u + 30u);
  EXPECT_LT(bottom, 330u + 80u);
  // Centred across the full width, within a few pixels of side bearing.
  const long leftMargin = static_cast<long>(left), rightMargin = 1279 - static_cast<long>(right);
  // `right` is the last inked column, hence 1279: ink from 400 to 879 leaves 400 on both sides.
  // The margins are signed so that a negative difference doesn't wrap.
  EXPECT_LE(std::abs(leftMargin - rightMargin), 8) << left << ".." << right;
}

// Codes 0, 6 and -1 stand for values without a card of their own, on both sides of the known
// range.
INSTANTIATE_TEST_SUITE_P(Codes, StatusCard,
                         ::testing::Values(CardCase{1, "CONNECTING I..."}, CardCase{2, "CONNECTING II..."},
                                           CardCase{5, "NO SIGNAL..."}, CardCase{0, "Velmo is not Running."},
                                           CardCase{6, "Velmo is not Running."}, CardCase{-1, "Velmo is not Running."}),
                         [](const auto& info) {
                           const int code = info.param.code;
                           // Test names may not contain a minus sign, so -1 becomes "CodeMinus1".
                           return code < 0 ? "CodeMinus" + std::to_string(-code) : "Code" + std::to_string(code);
                         });

// Covers codes 3 and 4, which the parameterised test leaves out. The equalities also rely on the
// same text being drawn to identical bytes each time.
TEST_F(Pictures, CardsDifferByTextAndOtherCodesShareOneText) {
  const auto one = cardPixels(1), two = cardPixels(2), three = cardPixels(3), four = cardPixels(4),
             five = cardPixels(5);
  EXPECT_NE(one, two);
  EXPECT_NE(two, three);
  EXPECT_NE(three, four);
  EXPECT_NE(one, five);
  EXPECT_EQ(cardPixels(0), cardPixels(6));
  EXPECT_EQ(cardPixels(-1), cardPixels(6));
  EXPECT_NE(cardPixels(6), one);
}

}  // namespace
