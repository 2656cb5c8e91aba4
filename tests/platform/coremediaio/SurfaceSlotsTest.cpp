/*
 * Checks how surfaces are given a fixed number of slots. vacancy() names the slot to use next,
 * fill() puts a surface and its pin there, and find() returns a surface's slot and counts as a
 * use, which decides what is replaced later.
 */
#include "platform/coremediaio/service/SurfaceSlots.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace cmio::test {
namespace {

// The first value stays 1, so surfaces differ by inode alone.
SurfaceIdentity surface(ino_t inode) { return SurfaceIdentity{1, inode}; }
UniqueFd pin() { return UniqueFd(::memfd_create("pin", MFD_CLOEXEC)); }

TEST(SurfaceSlotsTest, FreeSlotsFillFirstThenTheLeastRecentlyUsedIsReplaced) {
  SurfaceSlots slots;
  for (ino_t i = 0; i < protocol::kSurfaceSlots; ++i) {
    EXPECT_FALSE(slots.find(surface(100 + i)));
    const auto slot = slots.vacancy();
    EXPECT_EQ(slot, i) << "a free slot is taken before any is replaced";
    slots.fill(slot, surface(100 + i), pin());
  }
  EXPECT_EQ(slots.held(), protocol::kSurfaceSlots);
  // Using 100 makes 101 the oldest.
  EXPECT_EQ(slots.find(surface(100)), 0u);
  // All slots are full, so this names the one to replace: slot 1, which holds surface 101.
  EXPECT_EQ(slots.vacancy(), 1u);
  slots.fill(1, surface(200), pin());
  EXPECT_FALSE(slots.find(surface(101))) << "a replaced surface is no longer held";
  EXPECT_EQ(slots.find(surface(200)), 1u);
  EXPECT_EQ(slots.find(surface(100)), 0u);
}

TEST(SurfaceSlotsTest, ASlotFilledWithoutAPinStaysFreeAndClearLetsGoOfAll) {
  SurfaceSlots slots;
  slots.fill(0, surface(7), pin());
  slots.fill(1, surface(8), UniqueFd{});
  EXPECT_EQ(slots.find(surface(7)), 0u);
  EXPECT_FALSE(slots.find(surface(8))) << "unpinned: its identity cannot be vouched for";
  EXPECT_EQ(slots.vacancy(), 1u);
  // Filling without a pin empties slot 0 instead of keeping surface 7.
  slots.fill(0, surface(9), UniqueFd{});
  EXPECT_FALSE(slots.find(surface(7))) << "the slot's old surface is let go even when the new one is not pinned";
  slots.fill(2, surface(10), pin());
  slots.clear();
  EXPECT_EQ(slots.held(), 0u);
  EXPECT_FALSE(slots.find(surface(10)));
  // After clear() filling starts again from slot 0.
  EXPECT_EQ(slots.vacancy(), 0u);
}

}  // namespace
}  // namespace cmio::test
