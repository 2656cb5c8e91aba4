/*
 * Checks pixel buffers over their own memory, over the caller's memory and over shared memory. The
 * shared-memory tests follow a picture from sender to receiver: makeSurface creates it, its
 * descriptor is fetched, and CVPixelBufferCreateWithSharedMemory wraps that descriptor as a
 * read-only client buffer. Released surfaces may come back for a later buffer of the same kind,
 * but not while someone may still be reading them. Fetching the descriptor counts as handing the
 * surface out, and the allow and forbid calls answer for it afterwards. The tests recognise a
 * returned surface by its address and by the byte it was filled with.
 */
#include "platform/corevideo/CVPixelBuffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/corevideo/CVPixelBufferSurface.h"
#include "tests/platform/corevideo/CVTestSupport.h"

namespace {

using cvtest::LeakChecked;

// One row of the table below. `bytesPerRow` is the expected stride, and `surface` decides both
// whether shared memory is requested and whether a descriptor must exist.
struct GeometryCase {
  const char* name;
  OSType format;
  std::size_t width;
  std::size_t height;
  std::size_t bytesPerRow;
  bool surface;
};

class PixelBufferGeometry : public LeakChecked, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(PixelBufferGeometry, RowsAndSizeFollowTheFormat) {
  const GeometryCase& c = GetParam();
  // The presence of the key asks for shared memory; its value may be an empty dictionary. The
  // other cases pass null attributes.
  auto attributes = c.surface
                        ? cvtest::dictionary({{kCVPixelBufferIOSurfacePropertiesKey, cvtest::dictionary({}).get()}})
                        : cf::Ref<CFDictionaryRef>();
  cf::Ref<CVPixelBufferRef> buffer;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, c.width, c.height, c.format, attributes.get(), buffer.put()),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetWidth(buffer.get()), c.width);
  EXPECT_EQ(CVPixelBufferGetHeight(buffer.get()), c.height);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer.get()), c.format);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), c.bytesPerRow);
  // The size is exactly stride times height, with nothing added at the end: 448 * 10 = 4480 for
  // the padded BGRA case.
  EXPECT_EQ(CVPixelBufferGetDataSize(buffer.get()), c.bytesPerRow * c.height);
  // A packed format answers for plane 0 as if it were the whole picture, and has no plane 1.
  EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer.get(), 0), c.bytesPerRow);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer.get(), 0), CVPixelBufferGetBaseAddress(buffer.get()));
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer.get(), 1), nullptr);
  EXPECT_EQ(CVPixelBufferGetIOSurfaceFileDescriptor(buffer.get()) >= 0, c.surface);

  ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  auto* base = static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer.get()));
  ASSERT_NE(base, nullptr);
  // The start is aligned to 64 bytes just as the rows are, so every row begins on such a boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 64, 0u);
  std::memset(base, 0xA5, CVPixelBufferGetDataSize(buffer.get()));  // the whole picture is writable
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
}

// Strides are rounded up to 64 bytes unless an attribute says otherwise. A BGRA row of 100 pixels
// is 400 bytes and becomes 448. 4:2:2 stores pixels in pairs of 4 bytes, so 1281 pixels need 641
// pairs, 2564 bytes, and become 2624; a single pixel still takes one pair and becomes 64.
INSTANTIATE_TEST_SUITE_P(Formats, PixelBufferGeometry,
                         ::testing::Values(
                             // The system relies on tight 1280-pixel rows: 2560 and 5120 bytes.
                             GeometryCase{"uyvy_720p", kCVPixelFormatType_422YpCbCr8, 1280, 720, 2560, false},
                             GeometryCase{"uyvy_720p_surface", kCVPixelFormatType_422YpCbCr8, 1280, 720, 2560, true},
                             GeometryCase{"bgra_720p_surface", kCVPixelFormatType_32BGRA, 1280, 720, 5120, true},
                             GeometryCase{"argb_720p", kCVPixelFormatType_32ARGB, 1280, 720, 5120, false},
                             GeometryCase{"bgra_padded_to_64", kCVPixelFormatType_32BGRA, 100, 10, 448, false},
                             GeometryCase{"uyvy_odd_width_holds_pairs", kCVPixelFormatType_422YpCbCr8, 1281, 2, 2624,
                                          false},
                             GeometryCase{"uyvy_one_pixel", kCVPixelFormatType_422YpCbCr8, 1, 1, 64, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LeakChecked, RowAlignmentAttributeIsHonoured) {
  auto sixteen = cf::makeNumber(SInt32{16});
  auto attributes = cvtest::dictionary({{kCVPixelBufferBytesPerRowAlignmentKey, sixteen.get()}});
  cf::Ref<CVPixelBufferRef> buffer;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 100, 10, kCVPixelFormatType_32BGRA, attributes.get(), buffer.put()),
            kCVReturnSuccess);
  // 400 is already a multiple of 16, so no padding is added; the default alignment would have
  // given 448.
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), 400u);
}

TEST_F(LeakChecked, InvalidArgumentsGiveTheirStatusAndNoBuffer) {
  // A non-null junk value, so the check after the first refused size proves that the call wrote
  // null.
  CVPixelBufferRef out = reinterpret_cast<CVPixelBufferRef>(&out);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 1280, 720, kCVPixelFormatType_422YpCbCr8, nullptr, nullptr),
            kCVReturnInvalidArgument);
  // A zero dimension is an invalid argument, whereas one that is too large is an invalid size.
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 0, 720, kCVPixelFormatType_422YpCbCr8, nullptr, &out),
            kCVReturnInvalidArgument);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 1280, 0, kCVPixelFormatType_422YpCbCr8, nullptr, &out),
            kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 1280, 720, 0x61626364 /* 'abcd' */, nullptr, &out),
            kCVReturnInvalidPixelFormat);
  // This picture would need 160000 * 720 = 115200000 bytes, which a size_t holds easily, so the
  // refusal comes from a limit and not from overflow.
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 40000, 720, kCVPixelFormatType_32BGRA, nullptr, &out), kCVReturnInvalidSize);
  // The limit must be tested before any arithmetic: SIZE_MAX * 4 wraps to SIZE_MAX - 3, and
  // rounding that up to 64 wraps again to 0, which would pass for a tiny buffer.
  EXPECT_EQ(CVPixelBufferCreate(nullptr, SIZE_MAX, SIZE_MAX, kCVPixelFormatType_32BGRA, nullptr, &out),
            kCVReturnInvalidSize);
  EXPECT_EQ(out, nullptr);

  EXPECT_EQ(CVPixelBufferLockBaseAddress(nullptr, 0), kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(nullptr, 0), kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(nullptr), nullptr);
  EXPECT_EQ(CVPixelBufferGetDataSize(nullptr), 0u);
  // -1 and not 0, since 0 is a valid descriptor.
  EXPECT_EQ(CVPixelBufferGetIOSurfaceFileDescriptor(nullptr), -1);

  cf::Ref<CVPixelBufferRef> buffer;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 8, 8, kCVPixelFormatType_32BGRA, nullptr, buffer.put()), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnInvalidArgument) << "unlock without lock";
  // Locks nest and are counted. Two locks take two unlocks, here released in reverse order with
  // the flags each was taken with, and the third unlock is refused like the one before any lock.
  EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer.get(), 0), kCVReturnInvalidArgument);
}

TEST_F(LeakChecked, BuffersOverCallerMemoryReportItsRelease) {
  // 64 pixels of 4 bytes in 4 rows: 1024 bytes with a stride of 256.
  std::vector<unsigned char> memory(64 * 4 * 4);
  // Filled in by the release callback through its refCon pointer. It is declared before the buffer
  // so that it is still alive if the buffer is destroyed on an early return.
  struct Released {
    int count = 0;
    const void* address = nullptr;
  } released;
  cf::Ref<CVPixelBufferRef> buffer;
  ASSERT_EQ(CVPixelBufferCreateWithBytes(
                nullptr, 64, 4, kCVPixelFormatType_32ARGB, memory.data(), 256,
                [](void* refCon, const void* base) {
                  auto* r = static_cast<Released*>(refCon);
                  ++r->count;
                  r->address = base;
                },
                &released, nullptr, buffer.put()),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(buffer.get()), memory.data());
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), 256u);
  // Drops the last reference; the callback must have run by the time this returns, exactly once
  // and with the caller's own pointer.
  buffer.reset();
  EXPECT_EQ(released.count, 1);
  EXPECT_EQ(released.address, memory.data());
  CVPixelBufferRef out = nullptr;
  // The stride of 100 is below the 256 bytes that 64 ARGB pixels need, so rows would overlap.
  EXPECT_EQ(CVPixelBufferCreateWithBytes(nullptr, 64, 4, kCVPixelFormatType_32ARGB, memory.data(), 100, nullptr,
                                         nullptr, nullptr, &out),
            kCVReturnInvalidArgument)
      << "rows shorter than a row of pixels";
}

// Shared-memory buffers: what the camera service hands to its clients.
class SharedPixelBuffer : public LeakChecked {
 protected:
  static constexpr std::size_t kWidth = 1280, kHeight = 720;

  // Every call asks for the same size and format, so any idle surface fits the next request. That
  // is what lets the tests below conclude something from equal or different addresses.
  cf::Ref<CVPixelBufferRef> makeSurface() {
    auto attributes = cvtest::surfaceAttributes(kWidth, kHeight, kCVPixelFormatType_422YpCbCr8);
    cf::Ref<CVPixelBufferRef> buffer;
    EXPECT_EQ(CVPixelBufferCreate(nullptr, kWidth, kHeight, kCVPixelFormatType_422YpCbCr8, attributes.get(),
                                  buffer.put()),
              kCVReturnSuccess);
    return buffer;
  }
  static void fill(CVPixelBufferRef buffer, unsigned char value) {
    CVPixelBufferLockBaseAddress(buffer, 0);
    std::memset(CVPixelBufferGetBaseAddress(buffer), value, CVPixelBufferGetDataSize(buffer));
    CVPixelBufferUnlockBaseAddress(buffer, 0);
  }
  // Looks at every byte, because a surface rewritten in part would escape a check of its ends.
  static bool allBytesAre(CVPixelBufferRef buffer, unsigned char value) {
    const auto* p = static_cast<const unsigned char*>(CVPixelBufferGetBaseAddress(buffer));
    for (std::size_t i = 0; i < CVPixelBufferGetDataSize(buffer); ++i) {
      if (p[i] != value) return false;
    }
    return true;
  }
};

TEST_F(SharedPixelBuffer, PixelsAreVisibleThroughASecondMappingOfTheDescriptor) {
  auto buffer = makeSurface();
  const int fd = CVPixelBufferGetIOSurfaceFileDescriptor(buffer.get());
  ASSERT_GE(fd, 0);
  const std::size_t size = CVPixelBufferGetDataSize(buffer.get());
  // Mapped for reading only, since the descriptor may be sealed against new writable mappings.
  void* second = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(second, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer.get()));
  // The values run through all 256 bytes before they repeat, so a mapping shifted by less than 256
  // bytes would fail the comparison.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(std::memcmp(second, bytes, size), 0);
  bytes[size - 1] ^= 0xFF;  // the same memory, not a copy
  EXPECT_EQ(static_cast<unsigned char*>(second)[size - 1], bytes[size - 1]);
  munmap(second, size);
}

TEST_F(SharedPixelBuffer, DescriptorIsSealedSoReadersCannotShrinkOrWriteIt) {
  auto buffer = makeSurface();
  const int fd = CVPixelBufferGetIOSurfaceFileDescriptor(buffer.get());
  ASSERT_GE(fd, 0);
  const int seals = fcntl(fd, F_GET_SEALS);
  // fcntl gives -1 on failure, which has every bit set and would pass the seal checks below.
  ASSERT_GE(seals, 0);
  EXPECT_TRUE(seals & F_SEAL_SHRINK);
  // Stops a holder of the descriptor from adding further seals.
  EXPECT_TRUE(seals & F_SEAL_SEAL);
  // 4096 is far below the 1843200 bytes of the surface, so this is a real attempt to shrink it.
  EXPECT_NE(ftruncate(fd, 4096), 0);
  // Checked only where the seal is set, as not every kernel has it. It bars new writable mappings
  // but leaves the existing one usable, so the sender can go on drawing.
  if (seals & F_SEAL_FUTURE_WRITE) {
    const std::size_t size = CVPixelBufferGetDataSize(buffer.get());
    void* writable = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_EQ(writable, MAP_FAILED);
    // Reached only when the expectation above has failed, to give the mapping back.
    if (writable != MAP_FAILED) munmap(writable, size);
  }
}

TEST_F(SharedPixelBuffer, ClientWrapsTheDescriptorReadOnly) {
  auto buffer = makeSurface();
  fill(buffer.get(), 0x5A);
  // The descriptor still belongs to the buffer, so the test does not close it.
  const int fd = CVPixelBufferGetIOSurfaceFileDescriptor(buffer.get());
  cf::Ref<CVPixelBufferRef> client;
  ASSERT_EQ(CVPixelBufferCreateWithSharedMemory(fd, kWidth, kHeight, kCVPixelFormatType_422YpCbCr8,
                                                CVPixelBufferGetBytesPerRow(buffer.get()), client.put()),
            kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetWidth(client.get()), kWidth);
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(client.get()), 2560u);
  // A lock without the read-only flag asks for write access, which this memory cannot give;
  // refusing it here spares the client a fault on its first write.
  EXPECT_EQ(CVPixelBufferLockBaseAddress(client.get(), 0), kCVReturnInvalidArgument) << "read-only memory";
  ASSERT_EQ(CVPixelBufferLockBaseAddress(client.get(), kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_TRUE(allBytesAre(client.get(), 0x5A));
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(client.get(), kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_NE(cf::describe(client.get()).find("read-only"), std::string::npos);
}

TEST_F(SharedPixelBuffer, UnsealedTooSmallOrBadDescriptorsAreRefused) {
  CVPixelBufferRef out = nullptr;
  EXPECT_EQ(CVPixelBufferCreateWithSharedMemory(-1, 16, 16, kCVPixelFormatType_32BGRA, 64, &out),
            kCVReturnInvalidArgument);
  const int plain = memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_GE(plain, 0);
  // 16 rows of 64 bytes is exactly what the call below asks for, so the missing shrink seal is the
  // one reason left to refuse it.
  ASSERT_EQ(ftruncate(plain, 64 * 16), 0);
  EXPECT_EQ(CVPixelBufferCreateWithSharedMemory(plain, 16, 16, kCVPixelFormatType_32BGRA, 64, &out),
            kCVReturnInvalidArgument)
      << "a writer could shrink it under the reader";
  close(plain);

  auto buffer = makeSurface();
  const int fd = CVPixelBufferGetIOSurfaceFileDescriptor(buffer.get());
  // One row more needs 721 * 2560 = 1845760 bytes and the surface has 1843200. Accepting it would
  // let the reader run past the end of the memory.
  EXPECT_EQ(CVPixelBufferCreateWithSharedMemory(fd, kWidth, kHeight + 1, kCVPixelFormatType_422YpCbCr8, 2560, &out),
            kCVReturnInvalidArgument)
      << "larger than the memory";
  EXPECT_EQ(CVPixelBufferCreateWithSharedMemory(fd, kWidth, kHeight, 0x61626364, 2560, &out),
            kCVReturnInvalidPixelFormat);
  EXPECT_EQ(CVPixelBufferCreateWithSharedMemory(fd, kWidth, kHeight, kCVPixelFormatType_422YpCbCr8, 2560, nullptr),
            kCVReturnInvalidArgument);
  // No refused call in this test may leave a buffer behind.
  EXPECT_EQ(out, nullptr);
}

// None of these surfaces has its descriptor fetched, so the reference count alone decides when the
// memory may come back.
TEST_F(SharedPixelBuffer, ReleasedSurfacesAreReusedButNeverWhileReferenced) {
  auto first = makeSurface();
  fill(first.get(), 0x3C);
  const void* firstMemory = CVPixelBufferGetBaseAddress(first.get());
  auto second = makeSurface();
  EXPECT_NE(CVPixelBufferGetBaseAddress(second.get()), firstMemory) << "first is still referenced";
  auto keep = first;  // a second reference: releasing one must not free it
  first.reset();
  auto third = makeSurface();
  EXPECT_NE(CVPixelBufferGetBaseAddress(third.get()), firstMemory);
  // This was the last reference to the first surface, while `second` and `third` still hold
  // theirs, so `fourth` can get that memory.
  keep.reset();
  auto fourth = makeSurface();
  EXPECT_EQ(CVPixelBufferGetBaseAddress(fourth.get()), firstMemory) << "the released surface comes back warm";
  EXPECT_TRUE(allBytesAre(fourth.get(), 0x3C)) << "the same memory, not a new mapping at the same place";
}

TEST_F(SharedPixelBuffer, HandedOutSurfacesAreNeverRewritten) {
  cf::Ref<CVPixelBufferRef> client;
  {
    auto sent = makeSurface();
    fill(sent.get(), 0x11);
    // The client maps the memory for itself, so its pixels stay readable after `sent` is gone.
    ASSERT_EQ(CVPixelBufferCreateWithSharedMemory(CVPixelBufferGetIOSurfaceFileDescriptor(sent.get()), kWidth, kHeight,
                                                  kCVPixelFormatType_422YpCbCr8, 2560, client.put()),
              kCVReturnSuccess);
  }  // the service drops its reference while the client still reads
  std::vector<cf::Ref<CVPixelBufferRef>> later;
  // If the sent surface had gone back to the cache, the first pass would pick it up and overwrite
  // it with 0x22. The further passes let the cache hand out what it holds again.
  for (int i = 0; i < 4; ++i) {
    later.push_back(makeSurface());
    fill(later.back().get(), 0x22);
    later.pop_back();  // back to the cache, to be taken again
  }
  EXPECT_TRUE(allBytesAre(client.get(), 0x11));
}

TEST_F(SharedPixelBuffer, SenderThatTracksItsReceiversGetsTheSurfaceBack) {
  const void* memory = nullptr;
  {
    auto sent = makeSurface();
    fill(sent.get(), 0x6B);
    memory = CVPixelBufferGetBaseAddress(sent.get());
    // This fetch is the handing-out that the allow call below settles; with every handing-out
    // answered, the surface may be reused.
    ASSERT_GE(CVPixelBufferGetIOSurfaceFileDescriptor(sent.get()), 0);
    CVPixelBufferAllowIOSurfaceReuse(sent.get());  // the receiver said it is done
  }
  auto next = makeSurface();
  EXPECT_EQ(CVPixelBufferGetBaseAddress(next.get()), memory);
  EXPECT_TRUE(allBytesAre(next.get(), 0x6B));
}

// A picture sent several times (an unchanging status card) whose receivers
// are answered one by one: one receiver the sender cannot vouch for keeps the
// surface from reuse, whichever order the answers come in.
TEST_F(SharedPixelBuffer, ReceiverNobodyVouchesForKeepsASurfaceSentSeveralTimesFromReuse) {
  struct Case {
    const char* answers;  // per handing-out: 'a' vouched for (allow), 'f' not (forbid)
    bool reused;
  };
  // One allow per handing-out frees the surface. A single forbid holds it back for good: an allow
  // before it ("af") does not outweigh it, and one after it ("fa") does not undo it.
  for (const Case c : {Case{"aa", true}, Case{"af", false}, Case{"fa", false}, Case{"f", false}}) {
    SCOPED_TRACE(c.answers);
    {
      // Takes up the surface that the previous case left idle, so no other one filled with 0x5A
      // remains for `next` to find by mistake.
      auto sent = makeSurface();
      fill(sent.get(), 0x5A);
      // Fetches the descriptor once per letter, all before the first answer, as when one picture
      // is out with several receivers at the same time.
      for (const char* a = c.answers; *a; ++a) ASSERT_GE(CVPixelBufferGetIOSurfaceFileDescriptor(sent.get()), 0);
      for (const char* a = c.answers; *a; ++a) {
        if (*a == 'a') {
          CVPixelBufferAllowIOSurfaceReuse(sent.get());
        } else {
          CVPixelBufferForbidIOSurfaceReuse(sent.get());
        }
      }
    }
    auto next = makeSurface();  // a fresh surface is all zeroes
    EXPECT_EQ(allBytesAre(next.get(), 0x5A), c.reused);
  }
}

}  // namespace
