// The working set of surfaces a sender tells its receivers up front: made
// at once, kept, handed out before any other surface of its size and the
// one idle the longest first, and made whole again when a member is lost.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "platform/corevideo/CVPixelBuffer.h"
#include "platform/corevideo/CVPixelBufferSurface.h"
#include "platform/corevideo/impl/SurfaceCache.h"
#include "tests/platform/corevideo/CVTestSupport.h"

namespace {

constexpr OSType k2vuy = 0x32767579;  // '2vuy'

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

std::set<ino_t> inodesOf(std::vector<int> fds) {
  std::set<ino_t> inodes;
  for (const int fd : fds) {
    inodes.insert(inodeOf(fd));
    ::close(fd);
  }
  return inodes;
}

class SurfaceWorkingSet : public cvtest::LeakChecked {
 protected:
  // A buffer as the camera makes each picture.
  cf::Ref<CVPixelBufferRef> picture(SInt32 width) {
    cf::Ref<CVPixelBufferRef> buffer;
    EXPECT_EQ(CVPixelBufferCreate(nullptr, static_cast<std::size_t>(width), 4, k2vuy,
                                  cvtest::surfaceAttributes(width, 4, k2vuy).get(), buffer.put()),
              kCVReturnSuccess);
    return buffer;
  }
  static ino_t surfaceOf(CVPixelBufferRef buffer) { return inodeOf(CVPixelBufferGetIOSurfaceFileDescriptor(buffer)); }
  static void handBack(CVPixelBufferRef buffer) { CVPixelBufferAllowIOSurfaceReuse(buffer); }
};

TEST_F(SurfaceWorkingSet, IsMadeAtOnceWithTheCurrentPictureAndServesEveryLaterPictureInTurn) {
  auto first = picture(96);
  std::size_t size = 0;
  const auto set = inodesOf(cv::surfaceWorkingSet(first.get(), 96, 4, k2vuy, 4, &size));
  ASSERT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.count(surfaceOf(first.get()))) << "the picture being sent is one of them";
  EXPECT_EQ(size, CVPixelBufferGetDataSize(first.get()));
  handBack(first.get());
  first.reset();

  // One picture at a time, each handed back: the set's surfaces in turn,
  // the one idle the longest first, never a surface from outside it.
  std::vector<ino_t> order;
  for (int i = 0; i < 8; ++i) {
    auto next = picture(96);
    order.push_back(surfaceOf(next.get()));
    EXPECT_TRUE(set.count(order.back())) << "picture " << i;
    handBack(next.get());
  }
  EXPECT_EQ(std::set<ino_t>(order.begin(), order.begin() + 4), set);
  EXPECT_EQ(std::vector<ino_t>(order.begin(), order.begin() + 4), std::vector<ino_t>(order.begin() + 4, order.end()));

  // Asked again (another receiver starts): the same surfaces.
  auto again = picture(96);
  EXPECT_EQ(inodesOf(cv::surfaceWorkingSet(again.get(), 96, 4, k2vuy, 4, nullptr)), set);
  handBack(again.get());
}

TEST_F(SurfaceWorkingSet, APictureBeyondTheSetGetsAnotherSurfaceAndALostMemberIsReplaced) {
  auto first = picture(160);
  const auto set = inodesOf(cv::surfaceWorkingSet(first.get(), 160, 4, k2vuy, 2, nullptr));
  ASSERT_EQ(set.size(), 2u);
  auto second = picture(160);
  auto third = picture(160);  // both members held: from outside the set
  EXPECT_TRUE(set.count(surfaceOf(second.get())));
  EXPECT_FALSE(set.count(surfaceOf(third.get())));
  // A receiver nobody vouches for keeps `first`: it leaves the set.
  const ino_t lost = surfaceOf(first.get());
  CVPixelBufferForbidIOSurfaceReuse(first.get());
  first.reset();
  handBack(second.get());
  handBack(third.get());
  auto fourth = picture(160);
  const auto whole = inodesOf(cv::surfaceWorkingSet(fourth.get(), 160, 4, k2vuy, 2, nullptr));
  EXPECT_EQ(whole.size(), 2u);
  EXPECT_FALSE(whole.count(lost));
  EXPECT_TRUE(whole.count(surfaceOf(second.get())));
  handBack(fourth.get());
}

TEST_F(SurfaceWorkingSet, NothingForAFormatWithoutAGeometryOrBeyondTheLimitOfSizes) {
  EXPECT_TRUE(cv::surfaceWorkingSet(nullptr, 64, 4, 0x3F3F3F3F, 4, nullptr).empty());
  // Each size's working set lasts the process (CTest runs each test in a
  // process of its own); only a few sizes may have one.
  std::vector<bool> made;
  for (std::size_t i = 0; i <= cv::SurfaceCache::kMaxWorkingSets; ++i) {
    auto fds = cv::surfaceWorkingSet(nullptr, 320 + 32 * i, 2, k2vuy, 1, nullptr);
    made.push_back(!fds.empty());
    inodesOf(std::move(fds));
  }
  std::vector<bool> expected(cv::SurfaceCache::kMaxWorkingSets, true);
  expected.push_back(false);
  EXPECT_EQ(made, expected);
}

}  // namespace
