/*
 * Checks a pixel buffer pool through its public calls: the geometry its buffers get, when released
 * memory is handed out again, and which attributes are refused. A test builds a pool with
 * makePool, draws buffers with take, marks them with fill and later reads a byte back. An equal
 * address alone could be a new mapping at the old place, so the mark is what tells that the memory
 * itself returned. Once a client has wrapped a buffer's descriptor, that memory must stay out of
 * circulation while the client reads it.
 */
#include "platform/corevideo/CVPixelBufferPool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/corevideo/CVPixelBufferSurface.h"
#include "tests/platform/corevideo/CVTestSupport.h"

namespace {

class PixelBufferPool : public cvtest::LeakChecked {
 protected:
  cf::Ref<CVPixelBufferPoolRef> makePool(CFDictionaryRef poolAttributes = nullptr) {
    auto attributes = cvtest::surfaceAttributes(1280, 720, kCVPixelFormatType_422YpCbCr8);
    cf::Ref<CVPixelBufferPoolRef> pool;
    // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and so need
    // a void function.
    EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, poolAttributes, attributes.get(), pool.put()), kCVReturnSuccess);
    return pool;
  }
  // The returned ref is the buffer's owner: a test gives the buffer back by resetting the ref or
  // letting it go out of scope.
  static cf::Ref<CVPixelBufferRef> take(CVPixelBufferPoolRef pool) {
    cf::Ref<CVPixelBufferRef> buffer;
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, buffer.put()), kCVReturnSuccess);
    return buffer;
  }
  static void fill(CVPixelBufferRef buffer, unsigned char value) {
    CVPixelBufferLockBaseAddress(buffer, 0);
    // The data size counts whole rows, 2560 * 720 = 1843200 bytes for the pools of makePool, so
    // the mark reaches the last byte too.
    std::memset(CVPixelBufferGetBaseAddress(buffer), value, CVPixelBufferGetDataSize(buffer));
    CVPixelBufferUnlockBaseAddress(buffer, 0);
  }
  static unsigned char firstByte(CVPixelBufferRef buffer) {
    return static_cast<const unsigned char*>(CVPixelBufferGetBaseAddress(buffer))[0];
  }
  static unsigned char lastByte(CVPixelBufferRef buffer) {
    return static_cast<const unsigned char*>(CVPixelBufferGetBaseAddress(buffer))[CVPixelBufferGetDataSize(buffer) - 1];
  }
};

TEST_F(PixelBufferPool, BuffersHaveThePoolGeometryAndAreRecycled) {
  auto pool = makePool();
  auto first = take(pool.get());
  fill(first.get(), 0x7E);
  EXPECT_EQ(CVPixelBufferGetWidth(first.get()), 1280u);
  EXPECT_EQ(CVPixelBufferGetHeight(first.get()), 720u);
  EXPECT_EQ(CVPixelBufferGetPixelFormatType(first.get()), kCVPixelFormatType_422YpCbCr8);
  // A 4:2:2 pixel takes 2 bytes, so 1280 pixels make 2560 bytes with no padding.
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(first.get()), 2560u);
  const void* memory = CVPixelBufferGetBaseAddress(first.get());
  auto second = take(pool.get());
  EXPECT_NE(CVPixelBufferGetBaseAddress(second.get()), memory) << "in use, not handed out twice";
  // `second` is still held here, so the memory of `first` is the one piece that can come back for
  // `third`.
  first.reset();
  auto third = take(pool.get());
  EXPECT_EQ(CVPixelBufferGetBaseAddress(third.get()), memory) << "recycled";
  EXPECT_EQ(lastByte(third.get()), 0x7E) << "the same memory, not a new mapping at the same place";
}

TEST_F(PixelBufferPool, ExportedSurfacesAreNeverRewritten) {
  auto pool = makePool();
  cf::Ref<CVPixelBufferRef> client;
  {
    auto sent = take(pool.get());
    // The mark goes in before the client maps the memory; from here on a changed byte means that
    // the pool reused it.
    fill(sent.get(), 0x11);
    ASSERT_EQ(CVPixelBufferCreateWithSharedMemory(CVPixelBufferGetIOSurfaceFileDescriptor(sent.get()), 1280, 720,
                                                  kCVPixelFormatType_422YpCbCr8, 2560, client.put()),
              kCVReturnSuccess);
  }
  // Each temporary buffer dies at the end of its statement, so every pass gives its memory back
  // before the next take. Had the exported surface returned to the pool, one of these fills would
  // show up in `client`.
  for (int i = 0; i < 3; ++i) fill(take(pool.get()).get(), 0x22);
  EXPECT_EQ(firstByte(client.get()), 0x11);
  EXPECT_EQ(lastByte(client.get()), 0x11);
}

TEST_F(PixelBufferPool, WithoutAgeLimitIdleBuffersAreKept) {
  // An age of 0 has to mean "no limit", not "expired at once".
  auto zeroAge = cf::makeNumber(Float64{0});
  auto forever = cvtest::dictionary({{kCVPixelBufferPoolMaximumBufferAgeKey, zeroAge.get()}});
  auto keeping = makePool(forever.get());
  // The buffer is released at the end of this line, leaving the pool idle until the next take must
  // find the same 0x44 bytes.
  fill(take(keeping.get()).get(), 0x44);
  EXPECT_EQ(firstByte(take(keeping.get()).get()), 0x44) << "kept without age limit";
}

TEST_F(PixelBufferPool, BuffersOutliveTheirPool) {
  auto pool = makePool();
  auto buffer = take(pool.get());
  pool.reset();
  CVPixelBufferLockBaseAddress(buffer.get(), 0);
  // Writing after the pool is gone proves that the buffer itself keeps its memory mapped.
  static_cast<unsigned char*>(CVPixelBufferGetBaseAddress(buffer.get()))[0] = 1;
  CVPixelBufferUnlockBaseAddress(buffer.get(), 0);
  buffer.reset();  // memory freed now; the sanitizers check nothing dangles
}

TEST_F(PixelBufferPool, HeapPoolsWork) {
  auto w = cf::makeNumber(SInt32{1280});
  auto h = cf::makeNumber(SInt32{720});
  auto f = cf::makeNumber(static_cast<SInt64>(kCVPixelFormatType_32ARGB));
  // No IOSurface key is given, so the buffers come from plain memory: the descriptor is -1, while
  // rows are still 1280 * 4 = 5120 bytes.
  auto attributes = cvtest::dictionary({{kCVPixelBufferWidthKey, w.get()},
                                        {kCVPixelBufferHeightKey, h.get()},
                                        {kCVPixelBufferPixelFormatTypeKey, f.get()}});
  cf::Ref<CVPixelBufferPoolRef> pool;
  ASSERT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, attributes.get(), pool.put()), kCVReturnSuccess);
  auto buffer = take(pool.get());
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(buffer.get()), 5120u);
  EXPECT_EQ(CVPixelBufferGetIOSurfaceFileDescriptor(buffer.get()), -1);
}

TEST_F(PixelBufferPool, MissingOrBadAttributesAreRefused) {
  auto w = cf::makeNumber(SInt32{1280});
  auto h = cf::makeNumber(SInt32{720});
  // A well-formed number that names no known format; it must give a different status from a
  // missing format.
  auto bad = cf::makeNumber(SInt64{0x61626364});
  auto noFormat = cvtest::dictionary({{kCVPixelBufferWidthKey, w.get()}, {kCVPixelBufferHeightKey, h.get()}});
  auto unknownFormat = cvtest::dictionary({{kCVPixelBufferWidthKey, w.get()},
                                           {kCVPixelBufferHeightKey, h.get()},
                                           {kCVPixelBufferPixelFormatTypeKey, bad.get()}});
  // The width reads as digits but is a string, and the pool must not convert it.
  auto textWidth = cvtest::dictionary({{kCVPixelBufferWidthKey, CFSTR("1280")},
                                       {kCVPixelBufferHeightKey, h.get()},
                                       {kCVPixelBufferPixelFormatTypeKey, w.get()}});
  // Starts as a non-null junk value, so the null check below proves that the failed call cleared
  // it.
  CVPixelBufferPoolRef out = reinterpret_cast<CVPixelBufferPoolRef>(&out);
  EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, nullptr, &out), kCVReturnInvalidPixelBufferAttributes);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, noFormat.get(), &out), kCVReturnInvalidPixelBufferAttributes);
  EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, textWidth.get(), &out), kCVReturnInvalidPixelBufferAttributes);
  EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, unknownFormat.get(), &out), kCVReturnInvalidPixelFormat);
  // The attributes are bad here as well; the expected status shows that the missing out pointer is
  // reported first.
  EXPECT_EQ(CVPixelBufferPoolCreate(nullptr, nullptr, noFormat.get(), nullptr), kCVReturnInvalidArgument);
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, nullptr, &buffer), kCVReturnInvalidArgument);
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
