#include "platform/coremedia/CMSampleBuffer.h"

#include <gtest/gtest.h>

#include "platform/corefoundation/CFDictionary.h"
#include "platform/corefoundation/CFNumber.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/corevideo/CVPixelBuffer.h"

namespace {

constexpr OSType k2vuy = kCVPixelFormatType_422YpCbCr8;
constexpr OSType kBGRA = kCVPixelFormatType_32BGRA;

// Every test must give back every object it made.
class CoreMedia : public ::testing::Test {
 protected:
  // The count is compared with its own earlier value and not with zero, so objects that were alive
  // before the test do not matter.
  void SetUp() override { before_ = cf::liveObjectCount(); }
  // This runs after the test body has returned, when the local Refs are gone. A Ref kept as a
  // fixture member would still be alive here and be counted as a leak.
  void TearDown() override { EXPECT_EQ(cf::liveObjectCount(), before_) << "platform objects leaked"; }

  // The ASSERT macros need a function returning void, so a failed creation is only recorded here
  // and an empty Ref goes back to the caller.
  static cf::Ref<CMVideoFormatDescriptionRef> description(OSType codec, SInt32 width, SInt32 height) {
    cf::Ref<CMVideoFormatDescriptionRef> made;
    EXPECT_EQ(CMVideoFormatDescriptionCreate(nullptr, codec, width, height, nullptr, made.put()), 0);
    return made;
  }
  static cf::Ref<CVPixelBufferRef> picture(OSType format, std::size_t width, std::size_t height) {
    cf::Ref<CVPixelBufferRef> made;
    EXPECT_EQ(CVPixelBufferCreate(nullptr, width, height, format, nullptr, made.put()), kCVReturnSuccess);
    return made;
  }

 private:
  long before_ = 0;
};

TEST_F(CoreMedia, VideoDescriptionCarriesSubtypeAndDimensions) {
  auto d = description(k2vuy, 1280, 720);
  ASSERT_TRUE(d);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(d.get()), k2vuy);
  const CMVideoDimensions dims = CMVideoFormatDescriptionGetDimensions(d.get());
  EXPECT_EQ(dims.width, 1280);
  EXPECT_EQ(dims.height, 720);
  // The readable form must show the subtype as its four characters in quotes; the whole text is
  // printed if it does not.
  EXPECT_NE(cf::describe(d.get()).find("'2vuy'"), std::string::npos) << cf::describe(d.get());
}

TEST_F(CoreMedia, DescriptionsWithEqualContentsAreEqualButDistinct) {
  auto a = description(k2vuy, 1280, 720);
  auto b = description(k2vuy, 1280, 720);
  // Two creations give two objects, so the equality checked next must come from the contents and
  // not from the pointer.
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(CMFormatDescriptionEqual(a.get(), b.get()));
  // Equal objects must have equal hashes, or a hashed collection would miss one when asked for the
  // other.
  EXPECT_EQ(CFHash(a.get()), CFHash(b.get()));
  // The temporary Ref lives until the end of the full expression, so the raw pointer stays good
  // during the call.
  EXPECT_FALSE(CMFormatDescriptionEqual(a.get(), description(kBGRA, 1280, 720).get()));
  // One line of height is enough to make two descriptions differ.
  EXPECT_FALSE(CMFormatDescriptionEqual(a.get(), description(k2vuy, 1280, 721).get()));
  EXPECT_FALSE(CMFormatDescriptionEqual(a.get(), nullptr));

  auto extensions = cf::adopt(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto value = cf::makeNumber(SInt32{1});
  CFDictionarySetValue(extensions.get(), CFSTR("Version"), value.get());
  cf::Ref<CMVideoFormatDescriptionRef> withExtensions;
  ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, k2vuy, 1280, 720, extensions.get(), withExtensions.put()), 0);
  cf::Ref<CMVideoFormatDescriptionRef> same;
  ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, k2vuy, 1280, 720, extensions.get(), same.put()), 0);
  CFDictionarySetValue(extensions.get(), CFSTR("Later"), value.get());  // the description keeps a copy
  EXPECT_TRUE(CMFormatDescriptionEqual(same.get(), withExtensions.get()));
  // This one is made after the second key went in, so it carries two extensions where the two
  // before it carry one.
  cf::Ref<CMVideoFormatDescriptionRef> more;
  ASSERT_EQ(CMVideoFormatDescriptionCreate(nullptr, k2vuy, 1280, 720, extensions.get(), more.put()), 0);
  // This is the check that proves the copy. Had the descriptions only retained the dictionary, all
  // three would now see both keys and this pair would be equal, while the check on the first two
  // would still pass.
  EXPECT_FALSE(CMFormatDescriptionEqual(more.get(), withExtensions.get()));
  EXPECT_FALSE(CMFormatDescriptionEqual(a.get(), withExtensions.get()));
}

TEST_F(CoreMedia, DescriptionFromImageBufferAndBadArguments) {
  auto buffer = picture(kBGRA, 1280, 720);
  cf::Ref<CMVideoFormatDescriptionRef> d;
  ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer.get(), d.put()), 0);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(d.get()), kBGRA);
  EXPECT_TRUE(CMVideoFormatDescriptionMatchesImageBuffer(d.get(), buffer.get()));
  EXPECT_FALSE(CMVideoFormatDescriptionMatchesImageBuffer(description(k2vuy, 1280, 720).get(), buffer.get()));

  // The variable starts as a non-null pointer, its own address, so that the null found after the
  // failed call must have been written by that call. It is never dereferenced.
  CMVideoFormatDescriptionRef out = reinterpret_cast<CMVideoFormatDescriptionRef>(&out);
  EXPECT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, nullptr, &out),
            kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(out, nullptr);
  // With no place to store the result there is nobody to own it, so the call must refuse.
  EXPECT_EQ(CMVideoFormatDescriptionCreate(nullptr, k2vuy, 1280, 720, nullptr, nullptr),
            kCMFormatDescriptionError_InvalidParameter);
  EXPECT_EQ(CMVideoFormatDescriptionCreate(nullptr, k2vuy, -1, 720, nullptr, &out),
            kCMFormatDescriptionError_InvalidParameter);
  // Getters accept null and answer with zero, so a caller may read first and check later.
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(nullptr), 0u);
  EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(nullptr).width, 0);
}

TEST_F(CoreMedia, SampleBufferKeepsItsImageBufferDescriptionAndTiming) {
  auto buffer = picture(k2vuy, 1280, 720);
  auto d = description(k2vuy, 1280, 720);
  // The fields are duration, presentation and decode time: 100/3000 is 1/30 s, 4500/3000 is 1.5 s,
  // and decoding comes one duration earlier, at 4400/3000.
  const CMSampleTimingInfo timing{CMTimeMake(100, 3000), CMTimeMake(4500, 3000), CMTimeMake(4400, 3000)};
  cf::Ref<CMSampleBufferRef> sample;
  // The data is declared ready with true, so the callback that would make it ready and its context
  // are both null.
  ASSERT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, buffer.get(), true, nullptr, nullptr, d.get(), &timing,
                                               sample.put()),
            0);
  // One reference belongs to the local Ref and one to the sample buffer.
  EXPECT_EQ(CFGetRetainCount(buffer.get()), 2);
  EXPECT_EQ(CFGetRetainCount(d.get()), 2);
  // This raw copy owns nothing; it is there to compare identity once the Ref has let go.
  CVPixelBufferRef image = buffer.get();
  buffer.reset();
  d.reset();  // the sample buffer keeps both alive
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sample.get()), image);
  EXPECT_EQ(CVPixelBufferGetWidth(CMSampleBufferGetImageBuffer(sample.get())), 1280u);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(CMSampleBufferGetFormatDescription(sample.get())), k2vuy);
  EXPECT_EQ(CMTimeCompare(CMSampleBufferGetPresentationTimeStamp(sample.get()), CMTimeMake(4500, 3000)), 0);
  EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDecodeTimeStamp(sample.get()), CMTimeMake(4400, 3000)), 0);
  // 100/3000 and 1/30 differ in their fields but are the same time, which is why the times are
  // compared and not the fields.
  EXPECT_EQ(CMTimeCompare(CMSampleBufferGetDuration(sample.get()), CMTimeMake(1, 30)), 0);
}

TEST_F(CoreMedia, InvalidTimingFieldsStayInvalid) {
  // The extension's samples carry only a presentation time.
  auto buffer = picture(kBGRA, 64, 64);
  cf::Ref<CMVideoFormatDescriptionRef> d;
  ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, buffer.get(), d.put()), 0);
  // Zero-filling leaves the valid flag unset in all three times, and only the presentation time is
  // then replaced.
  CMSampleTimingInfo timing{};
  timing.presentationTimeStamp = CMTimeMake(42, 1000000000);
  cf::Ref<CMSampleBufferRef> sample;
  ASSERT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, buffer.get(), true, nullptr, nullptr, d.get(), &timing,
                                               sample.put()),
            0);
  EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetDuration(sample.get())));
  EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetDecodeTimeStamp(sample.get())));
  // The value itself must come back as 42, so the time was not converted to another scale on the
  // way.
  EXPECT_EQ(+CMSampleBufferGetPresentationTimeStamp(sample.get()).value, 42);
}

TEST_F(CoreMedia, SampleBufferCreationRejectsMissingAndMismatchedParts) {
  auto buffer = picture(k2vuy, 1280, 720);
  auto d = description(k2vuy, 1280, 720);
  auto bgra = description(kBGRA, 1280, 720);
  // Invalid times are acceptable contents, as the attachments test succeeds with the same record.
  // Each refusal below thus comes from the one part that is missing or wrong.
  const CMSampleTimingInfo timing = kCMTimingInfoInvalid;
  CMSampleBufferRef out = reinterpret_cast<CMSampleBufferRef>(&out);
  EXPECT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, nullptr, true, nullptr, nullptr, d.get(), &timing, &out),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, buffer.get(), true, nullptr, nullptr, nullptr, &timing, &out),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, buffer.get(), true, nullptr, nullptr, d.get(), nullptr, &out),
            kCMSampleBufferError_RequiredParameterMissing);
  EXPECT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, buffer.get(), true, nullptr, nullptr, d.get(), &timing,
                                               nullptr),
            kCMSampleBufferError_RequiredParameterMissing);
  // Nothing is missing here and the sizes agree; only the pixel format differs, which has a status
  // of its own.
  EXPECT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, buffer.get(), true, nullptr, nullptr, bgra.get(), &timing,
                                               &out),
            kCMSampleBufferError_InvalidMediaFormat);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CFGetRetainCount(buffer.get()), 1) << "a refused creation keeps no reference";
  EXPECT_EQ(CMSampleBufferGetImageBuffer(nullptr), nullptr);
  // Null gives an invalid time and not zero, since zero would be a real time.
  EXPECT_TRUE(CMTIME_IS_INVALID(CMSampleBufferGetPresentationTimeStamp(nullptr)));
}

TEST_F(CoreMedia, AttachmentsAreRetainedWithTheirModeUntilRemoved) {
  auto buffer = picture(k2vuy, 16, 16);
  auto d = description(k2vuy, 16, 16);
  const CMSampleTimingInfo timing = kCMTimingInfoInvalid;
  cf::Ref<CMSampleBufferRef> sample;
  ASSERT_EQ(CMSampleBufferCreateForImageBuffer(nullptr, buffer.get(), true, nullptr, nullptr, d.get(), &timing,
                                               sample.put()),
            0);
  auto sequence = cf::makeNumber(SInt64{1});
  CMSetAttachment(sample.get(), CFSTR("SequenceNumber"), sequence.get(), kCMAttachmentMode_ShouldPropagate);
  EXPECT_EQ(CFGetRetainCount(sequence.get()), 2);
  // The start value is not the expected mode, so the getter must have written the one that was
  // set.
  CMAttachmentMode mode = 99;
  // The getter lends the object without retaining it: the count is back to one after the removal,
  // with no release by the caller.
  EXPECT_EQ(CMGetAttachment(sample.get(), CFSTR("SequenceNumber"), &mode), sequence.get());
  EXPECT_EQ(mode, kCMAttachmentMode_ShouldPropagate);
  // The mode pointer may be null when the caller does not care.
  EXPECT_EQ(CMGetAttachment(sample.get(), CFSTR("Other"), nullptr), nullptr);
  EXPECT_EQ(CMGetAttachment(buffer.get(), CFSTR("SequenceNumber"), nullptr), nullptr) << "not a bearer";
  CMRemoveAttachment(sample.get(), CFSTR("SequenceNumber"));
  EXPECT_EQ(CMGetAttachment(sample.get(), CFSTR("SequenceNumber"), nullptr), nullptr);
  EXPECT_EQ(CFGetRetainCount(sequence.get()), 1);
  CMSetAttachment(sample.get(), CFSTR("Kept"), sequence.get(), kCMAttachmentMode_ShouldNotPropagate);
  // Released with the sample buffer: the fixture's leak check covers it.
}

}  // namespace
