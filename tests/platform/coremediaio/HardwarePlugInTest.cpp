// The hardware side a plug-in calls: object creation and publication reach the
// host attached to the plug-in, stream clocks keep their events, and plug-in
// sample buffers carry their sequence numbers and discontinuity flags.

#include <gtest/gtest.h>

#include <cstddef>

#include "platform/coremediaio/CMIOHardwarePlugIn.h"
#include "platform/coremediaio/CMIOHardwareStream.h"
#include "platform/coremediaio/CMIOSampleBuffer.h"
#include "platform/coremediaio/PlugInHost.h"
#include "platform/corevideo/CVPixelBuffer.h"

namespace {

// Each test calls the C entry points as a plug-in would and checks both the returned status and
// the state left behind. This host answers every call with success and logs what it was given, so
// a refusal seen by a test comes from the layer in front of it. The object test depends on call
// order: requests before attach and after detach must fail, and the logs read at the end show what
// got through in between. The clock and sample buffer tests need no host and work on objects they
// create themselves.
struct RecordingHost : PlugInHost {
  // Writes through id unchecked, so a null pointer has to be refused before the call gets here.
  OSStatus objectCreate(CMIOObjectID owner, CMIOClassID classID, CMIOObjectID* id) override {
    owners.push_back(owner);
    classes.push_back(classID);
    *id = nextId++;
    return kCMIOHardwareNoError;
  }
  OSStatus objectsPublishedAndDied(CMIOObjectID owner, const std::vector<CMIOObjectID>& published,
                                   const std::vector<CMIOObjectID>& dead) override {
    publishedBy.push_back(owner);
    // The parameter hides the member of the same name, so this-> is needed to reach the log.
    // Appending keeps the ids of earlier calls.
    this->published.insert(this->published.end(), published.begin(), published.end());
    deadCount += dead.size();
    return kCMIOHardwareNoError;
  }
  OSStatus objectPropertiesChanged(CMIOObjectID, const std::vector<CMIOObjectPropertyAddress>& addresses) override {
    // Counts addresses, not calls: one call with three addresses adds 3.
    changed += addresses.size();
    return kCMIOHardwareNoError;
  }
  CMIOObjectID nextId = 40;
  std::vector<CMIOObjectID> owners, publishedBy, published;
  std::vector<CMIOClassID> classes;
  std::size_t deadCount = 0, changed = 0;
};

TEST(HardwarePlugIn, TableAndStructuresHaveThePlatformsLayout) {
  // Callers find table entries by position, so a member added or moved ahead of these shifts them.
  // With eight-byte pointers, slot 5 sits at byte 40.
  EXPECT_EQ(offsetof(CMIOHardwarePlugInInterface, QueryInterface), 8u);
  EXPECT_EQ(offsetof(CMIOHardwarePlugInInterface, InitializeWithObjectID), 5 * 8u);
  EXPECT_EQ(offsetof(CMIOHardwarePlugInInterface, ObjectGetPropertyData), 11 * 8u);
  EXPECT_EQ(offsetof(CMIOHardwarePlugInInterface, StreamCopyBufferQueue), 19 * 8u);
  EXPECT_EQ(offsetof(CMIOHardwarePlugInInterface, StreamDeckCueTo), 23 * 8u);
  // An eight-byte pointer at offset 12 needs packing tighter than natural alignment, which would
  // push it to 16.
  EXPECT_EQ(offsetof(CMIODeviceAVCCommand, mResponse), 12u);
  EXPECT_EQ(offsetof(CMIODeviceAVCCommand, mResponseUsed), 24u);
  EXPECT_EQ(sizeof(ULONG), 4u);
  EXPECT_EQ(E_NOINTERFACE, static_cast<HRESULT>(0x80000004u));
  auto text = cf::adopt(CFUUIDCreateString(nullptr, kCMIOHardwarePlugInTypeID));
  EXPECT_EQ(cf::toStdString(text.get()), "30010C1C-93BF-11D8-8B5B-000A95AF9C6A");
  text = cf::adopt(CFUUIDCreateString(nullptr, kCMIOHardwarePlugInInterfaceID));
  EXPECT_EQ(cf::toStdString(text.get()), "B89DFABA-93BF-11D8-8EA6-000A95AF9C6A");
}

TEST(HardwarePlugIn, ObjectCallsReachTheAttachedHostOnly) {
  static CMIOHardwarePlugInInterface table{};
  static CMIOHardwarePlugInInterface* tablePtr = &table;
  auto ref = &tablePtr;
  CMIOObjectID id = 0;
  EXPECT_EQ(CMIOObjectCreate(ref, kCMIOObjectSystemObject, kCMIODeviceClassID, &id),
            kCMIOHardwareIllegalOperationError);

  RecordingHost host;
  PlugInHost::attach(ref, &host);
  EXPECT_EQ(CMIOObjectCreate(ref, kCMIOObjectSystemObject, kCMIODeviceClassID, nullptr),
            kCMIOHardwareIllegalOperationError);
  ASSERT_EQ(CMIOObjectCreate(ref, kCMIOObjectSystemObject, kCMIODeviceClassID, &id), kCMIOHardwareNoError);
  EXPECT_EQ(id, 40u);
  const CMIOObjectID published[] = {id};
  EXPECT_EQ(CMIOObjectsPublishedAndDied(ref, kCMIOObjectSystemObject, 1, published, 0, nullptr), kCMIOHardwareNoError);
  EXPECT_EQ(CMIOObjectsPublishedAndDied(ref, kCMIOObjectSystemObject, 1, nullptr, 0, nullptr),
            kCMIOHardwareIllegalOperationError);
  const CMIOObjectPropertyAddress address{0x6C6E616D, kCMIOObjectPropertyScopeGlobal, 0};
  EXPECT_EQ(CMIOObjectPropertiesChanged(ref, id, 1, &address), kCMIOHardwareNoError);
  PlugInHost::detach(ref, &host);
  EXPECT_EQ(CMIOObjectsPublishedAndDied(ref, kCMIOObjectSystemObject, 1, published, 0, nullptr),
            kCMIOHardwareIllegalOperationError);

  EXPECT_EQ(host.classes, std::vector<CMIOClassID>{kCMIODeviceClassID});
  EXPECT_EQ(host.published, std::vector<CMIOObjectID>{40});
  EXPECT_EQ(host.changed, 1u);
}

TEST(StreamClock, KeepsItsEventsUntilInvalidated) {
  CFTypeRef clock = nullptr;
  ASSERT_EQ(CMIOStreamClockCreate(nullptr, CFSTR("c"), nullptr, CMTimeMake(1, 10), 100, 10, &clock), 0);
  auto owned = cf::adopt(clock);
  EXPECT_EQ(CMIOStreamClockCreate(nullptr, CFSTR("c"), nullptr, CMTimeMake(1, 10), 100, 10, nullptr),
            kCMIOHardwareIllegalOperationError);
  // Without a posted event there is nothing to relate host time to device time, so the result
  // lacks the valid flag.
  EXPECT_EQ(CMIOStreamClockConvertHostTimeToDeviceTime(5, clock).flags & kCMTimeFlags_Valid, 0u);

  EXPECT_EQ(CMIOStreamClockPostTimingEvent(CMTimeMake(300, 3000), 1000000000, true, clock), 0);
  cmio::StreamClockState state;
  ASSERT_TRUE(cmio::streamClockState(clock, &state));
  EXPECT_EQ(state.eventCount, 1u);
  EXPECT_EQ(state.lastEventTime.value, 300);
  EXPECT_TRUE(state.lastResynchronize);
  // Half a second after the event, at the event's timescale.
  EXPECT_EQ(CMIOStreamClockConvertHostTimeToDeviceTime(1500000000, clock).value, 1800);

  EXPECT_EQ(CMIOStreamClockPostTimingEvent(kCMTimeInvalid, 1, true, clock), kCMIOHardwareIllegalOperationError);
  // The clock parameter is a general CFTypeRef, so a string compiles and must be rejected at run
  // time.
  EXPECT_EQ(CMIOStreamClockPostTimingEvent(CMTimeMake(1, 3000), 1, true, CFSTR("not a clock")),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(CMIOStreamClockInvalidate(clock), 0);
  EXPECT_EQ(CMIOStreamClockPostTimingEvent(CMTimeMake(400, 3000), 2, true, clock), kCMIOHardwareIllegalOperationError);
  // State stays readable after invalidation, and the count of 1 shows that none of the three
  // refused posts was recorded.
  ASSERT_TRUE(cmio::streamClockState(clock, &state));
  EXPECT_TRUE(state.invalidated);
  EXPECT_EQ(state.eventCount, 1u);
}

TEST(PlugInSampleBuffer, CarriesSequenceNumberAndFlags) {
  cf::Ref<CVPixelBufferRef> picture;
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 1280, 720, kCVPixelFormatType_422YpCbCr8, nullptr, picture.put()), 0);
  cf::Ref<CMVideoFormatDescriptionRef> format;
  ASSERT_EQ(CMVideoFormatDescriptionCreateForImageBuffer(nullptr, picture.get(), format.put()), 0);
  const CMSampleTimingInfo timing{CMTimeMake(100, 3000), CMTimeMake(900, 3000), CMTimeMake(900, 3000)};
  cf::Ref<CMSampleBufferRef> sample;
  ASSERT_EQ(CMIOSampleBufferCreateForImageBuffer(nullptr, picture.get(), format.get(), &timing, 7,
                                                 kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity, sample.put()),
            0);
  EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(sample.get()), 7u);
  EXPECT_EQ(CMIOSampleBufferGetDiscontinuityFlags(sample.get()),
            kCMIOSampleBufferDiscontinuityFlag_UnknownDiscontinuity);
  EXPECT_EQ(CMSampleBufferGetImageBuffer(sample.get()), picture.get());
  EXPECT_EQ(CMSampleBufferGetPresentationTimeStamp(sample.get()).value, 900);

  cf::Ref<CMSampleBufferRef> none;
  EXPECT_NE(CMIOSampleBufferCreateForImageBuffer(nullptr, nullptr, format.get(), &timing, 1, 0, none.put()), 0);
  EXPECT_FALSE(none);
  EXPECT_NE(CMIOSampleBufferCreateForImageBuffer(nullptr, picture.get(), format.get(), &timing, 1, 0, nullptr), 0);
  EXPECT_EQ(CMIOGetNextSequenceNumber(kCMIOInvalidSequenceNumber), 0u);
  EXPECT_EQ(CMIOGetNextSequenceNumber(41), 42u);
}

}  // namespace
