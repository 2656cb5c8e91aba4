#include "platform/coremediaio/service/SurfaceBudget.h"

#include <gtest/gtest.h>

#include "platform/corefoundation/CFDictionary.h"

namespace cmio {
namespace {

constexpr std::size_t kPicture = 1280 * 720 * 2;

cf::Ref<CVPixelBufferRef> pixelBuffer() {
  cf::Ref<CVPixelBufferRef> buffer;
  CVPixelBufferCreate(kCFAllocatorDefault, 8, 8, kCVPixelFormatType_422YpCbCr8, nullptr, buffer.put());
  return buffer;
}

// A sample of `picture`, as the stream makes one per send: a status card
// sent tick after tick is one picture in many samples.
std::shared_ptr<const OutgoingSample> sampleOf(const cf::Ref<CVPixelBufferRef>& picture) {
  auto s = std::make_shared<OutgoingSample>();
  s->pixelBuffer = picture;
  s->sample.dataSize = kPicture;
  return s;
}

TEST(SurfaceBudget, AChargedSurfaceCountsOnceHoweverManyHoldItAndUntilTheLastLetsGo) {
  SurfaceBudget budget(10 * kPicture);
  const auto card = pixelBuffer();
  const auto first = sampleOf(card);
  const auto again = sampleOf(card);
  budget.charge(*first);
  budget.charge(*first);  // a second client holds the same sample
  budget.charge(*again);  // and a third the same card in a later sample
  EXPECT_EQ(budget.chargedSurfaces(), 1u);
  EXPECT_EQ(budget.chargedBytes(), kPicture);
  budget.release(*first);
  budget.release(*again);
  EXPECT_EQ(budget.chargedBytes(), kPicture);
  budget.release(*first);
  EXPECT_EQ(budget.chargedBytes(), 0u);
  EXPECT_EQ(budget.chargedSurfaces(), 0u);
  budget.release(*first);  // nothing held: nothing changes
  EXPECT_EQ(budget.chargedBytes(), 0u);
}

TEST(SurfaceBudget, ANewSurfaceFitsOnlyWhileThereIsRoomOneChargedAlwaysFits) {
  SurfaceBudget budget(2 * kPicture + kPicture / 2);
  const auto a = sampleOf(pixelBuffer());
  const auto b = sampleOf(pixelBuffer());
  const auto c = sampleOf(pixelBuffer());
  struct Step {
    const OutgoingSample* sample;
    bool fits;
  };
  for (const Step& step : {Step{a.get(), true}, Step{b.get(), true}, Step{c.get(), false}, Step{a.get(), true}}) {
    EXPECT_EQ(budget.fits(*step.sample), step.fits) << budget.chargedBytes();
    if (step.fits) budget.charge(*step.sample);
  }
  EXPECT_EQ(budget.chargedBytes(), 2 * kPicture);
  budget.release(*b);
  EXPECT_TRUE(budget.fits(*c));
}

}  // namespace
}  // namespace cmio
