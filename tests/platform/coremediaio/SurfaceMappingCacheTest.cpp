// The camera client's kept mappings of the service's surfaces.

#include "platform/coremediaio/client/SurfaceMappingCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/coremediaio/wire/UniqueFd.h"

namespace {

constexpr std::size_t kSize = 64 * 1024;

// A surface as the service makes one: a memfd of `size` bytes, optionally sealed against shrinking.
cmio::UniqueFd surface(std::size_t size = kSize, bool sealed = true, std::uint8_t fill = 0) {
  cmio::UniqueFd fd(::memfd_create("surface-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  std::vector<std::uint8_t> bytes(size, fill);
  EXPECT_EQ(::pwrite(fd.get(), bytes.data(), size, 0), static_cast<ssize_t>(size));
  if (sealed) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  }
  return fd;
}

void write(int fd, std::uint8_t value) { ASSERT_EQ(::pwrite(fd, &value, 1, 0), 1); }

TEST(SurfaceMappingCache, ASurfaceSentAgainIsMappedOnceAndShowsItsNewPixels) {
  cmio::SurfaceMappingCache cache;
  auto fd = surface(kSize, true, 0x10);
  const auto first = cache.map(fd.get(), kSize);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data[0], 0x10);
  // The service writes the next picture into the same memory and sends a new descriptor of it.
  write(fd.get(), 0x22);
  auto again = cmio::UniqueFd::duplicate(fd.get());
  const auto second = cache.map(again.get(), kSize);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(second->data[0], 0x22);
  EXPECT_EQ(cache.count(), 1u);
  // A smaller picture in the same surface uses the same mapping.
  EXPECT_EQ(cache.map(fd.get(), kSize / 2).get(), first.get());
}

TEST(SurfaceMappingCache, MemoryThatCouldShrinkOrIsTooSmallIsRefused) {
  cmio::SurfaceMappingCache cache;
  auto unsealed = surface(kSize, false);
  EXPECT_FALSE(cache.map(unsealed.get(), kSize));
  auto small = surface(kSize / 2, true);
  EXPECT_FALSE(cache.map(small.get(), kSize));
  EXPECT_FALSE(cache.map(-1, kSize));
  auto fine = surface();
  EXPECT_FALSE(cache.map(fine.get(), 0));
  // Kept, it does not vouch for a larger picture than the memory holds.
  ASSERT_TRUE(cache.map(fine.get(), kSize));
  EXPECT_FALSE(cache.map(fine.get(), 2 * kSize));
  EXPECT_EQ(cache.count(), 1u);
}

TEST(SurfaceMappingCache, BeyondItsCapacityTheLeastRecentlyUsedGoesButAPictureStillOverItStaysReadable) {
  constexpr std::size_t kCapacity = cmio::SurfaceMappingCache::kCapacity;
  std::vector<cmio::UniqueFd> surfaces;
  for (std::size_t i = 0; i <= kCapacity; ++i)
    surfaces.push_back(surface(kSize, true, static_cast<std::uint8_t>(i + 1)));

  cmio::SurfaceMappingCache cache;
  const auto held = cache.map(surfaces[0].get(), kSize);  // a picture over surface 0 is still out
  for (std::size_t i = 1; i < kCapacity; ++i) ASSERT_TRUE(cache.map(surfaces[i].get(), kSize));
  ASSERT_TRUE(cache.map(surfaces[kCapacity].get(), kSize));
  EXPECT_EQ(cache.count(), kCapacity);
  // Surface 0 went from the cache; the picture's mapping stays until the picture goes.
  EXPECT_EQ(held->data[0], 1);
  EXPECT_NE(cache.map(surfaces[0].get(), kSize).get(), held.get());

  // A surface in use again is kept: surface 1 is the one that goes instead.
  cmio::SurfaceMappingCache recent;
  std::vector<const cmio::SurfaceMappingCache::Mapping*> first;
  for (std::size_t i = 0; i < kCapacity; ++i) first.push_back(recent.map(surfaces[i].get(), kSize).get());
  EXPECT_EQ(recent.map(surfaces[0].get(), kSize).get(), first[0]);
  recent.map(surfaces[kCapacity].get(), kSize);
  EXPECT_EQ(recent.map(surfaces[0].get(), kSize).get(), first[0]);
  EXPECT_EQ(recent.map(surfaces[2].get(), kSize).get(), first[2]);
}

}  // namespace
