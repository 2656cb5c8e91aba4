// When the node renegotiates its buffers over the camera's surfaces.

#include "tools/velmo-pipewire/SurfaceAdoption.h"

#include <gtest/gtest.h>

namespace {

using velmo::pipewire::SurfaceAdoption;
using velmo::pipewire::SurfaceIdentity;
using namespace std::chrono_literals;

const SurfaceIdentity kA{1, 10}, kB{1, 11}, kC{1, 12};

class Adoption : public ::testing::Test {
 protected:
  // `count` live frames cycling through `surfaces`, each copied or not.
  void feed(std::size_t count, const std::vector<SurfaceIdentity>& surfaces, bool copied) {
    for (std::size_t i = 0; i < count; ++i) adoption.observe(surfaces[i % surfaces.size()], copied, now);
  }
  SurfaceAdoption adoption;
  SurfaceAdoption::Clock::time_point now = SurfaceAdoption::Clock::time_point{} + 100s;
};

TEST_F(Adoption, ProposesTheSurfacesOfCopiedFramesOnceTheWindowIsFull) {
  feed(SurfaceAdoption::kWindow - 1, {kA, kB}, true);
  EXPECT_TRUE(adoption.proposal(now).empty()) << "a partial window proves nothing";
  feed(1, {kA}, true);
  EXPECT_EQ(adoption.proposal(now), (std::vector<SurfaceIdentity>{kA, kB}));
  // A proposal starts a fresh window.
  EXPECT_TRUE(adoption.proposal(now).empty());
}

TEST_F(Adoption, StaysQuietWhileFramesCrossWithoutACopy) {
  feed(SurfaceAdoption::kWindow - SurfaceAdoption::kMinCopied + 1, {kA}, false);
  feed(SurfaceAdoption::kMinCopied - 1, {kB}, true);
  EXPECT_TRUE(adoption.proposal(now).empty());
}

TEST_F(Adoption, KeepsSurfacesSeenLatelyThatTheLastFramesDidNotUse) {
  // Handed over in A, then the camera moved to B, whose frames were copied.
  feed(10, {kA}, false);
  now += 1s;
  feed(SurfaceAdoption::kWindow, {kB}, true);
  EXPECT_EQ(adoption.proposal(now), (std::vector<SurfaceIdentity>{kB, kA}));
  // Surfaces unseen for longer than the memory are forgotten.
  now += SurfaceAdoption::kMemory + 1s;
  feed(SurfaceAdoption::kWindow, {kC}, true);
  EXPECT_EQ(adoption.proposal(now), (std::vector<SurfaceIdentity>{kC}));
}

TEST_F(Adoption, SpacesProposalsApartAndGivesUpOnTooManySurfaces) {
  feed(SurfaceAdoption::kWindow, {kA}, true);
  ASSERT_FALSE(adoption.proposal(now).empty());
  feed(SurfaceAdoption::kWindow, {kB}, true);
  EXPECT_TRUE(adoption.proposal(now + SurfaceAdoption::kSpacing - 1s).empty());
  EXPECT_FALSE(adoption.proposal(now + SurfaceAdoption::kSpacing).empty());

  std::vector<SurfaceIdentity> many;
  for (ino_t i = 0; i <= SurfaceAdoption::kMaxSurfaces; ++i) many.push_back({2, 100 + i});
  now += 2 * SurfaceAdoption::kSpacing;
  feed(SurfaceAdoption::kWindow, many, true);
  EXPECT_TRUE(adoption.proposal(now).empty()) << "more surfaces than one negotiation covers";
}

}  // namespace
