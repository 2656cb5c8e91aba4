// What the provider, the device and the stream answer the framework.

#include <gtest/gtest.h>

#include "extension/ExtensionProvider/ExtensionProviderSource.h"
#include "extension/link/NetworkLayer.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"

namespace {

using Keys = CMIOExtensionPropertySet;

// The questions and the set run twice in the same order, so the second round asks again after a
// set was accepted. A provider that stored the new manufacturer would pass the first round and
// fail the second.
TEST(ProviderProperties, AnswerOnlyWhatWasAskedAndIgnoreSets) {
  ExtensionProviderSource source(nullptr);
  EXPECT_EQ(source.availableProperties(), Keys{CMIOExtensionPropertyProviderManufacturer});
  for (int round = 0; round < 2; ++round) {
    auto answer = source.providerProperties({CMIOExtensionPropertyProviderManufacturer}, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->manufacturer(), "VelmoRoomDevice Manufacturer");
    // A key the provider does not offer still gets an answer, an empty one: the call neither fails
    // nor returns null.
    auto none = source.providerProperties({CMIOExtensionPropertyProviderName}, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->propertiesDictionary().empty());
    CMIOExtensionProviderProperties change;
    change.setManufacturer("Someone Else");
    EXPECT_TRUE(source.setProviderProperties(change, nullptr));
  }
}

TEST(DeviceProperties, AnswerOnlyWhatWasAskedAndIgnoreSets) {
  ExtensionDeviceSource source(*NetworkLayer::make());
  EXPECT_EQ(source.device->localizedName(), "Camera (Velmo Rooom Device)");
  EXPECT_EQ(source.availableProperties(),
            (Keys{CMIOExtensionPropertyDeviceTransportType, CMIOExtensionPropertyDeviceModel}));
  // An empty optional stands for a key that must be missing from the answer. It equals only
  // another empty optional, so a value given without being asked for fails the comparison.
  struct Case {
    Keys asked;
    std::optional<std::string> model;
    std::optional<std::int64_t> transport;
  };
  // Both keys, each key alone, no key, and last a key outside availableProperties(), which must be
  // passed over and not turn the answer into an error.
  const Case cases[] = {
      {{CMIOExtensionPropertyDeviceModel, CMIOExtensionPropertyDeviceTransportType},
       "VelmoRoomDevice Model",
       0x76697274},
      {{CMIOExtensionPropertyDeviceModel}, "VelmoRoomDevice Model", std::nullopt},
      {{CMIOExtensionPropertyDeviceTransportType}, std::nullopt, 0x76697274},
      {{}, std::nullopt, std::nullopt},
      {{CMIOExtensionPropertyDeviceIsSuspended}, std::nullopt, std::nullopt},
  };
  CMIOExtensionDeviceProperties change;
  change.setModel("Other Model");
  change.setTransportType(1);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto answer = source.deviceProperties(c.asked, nullptr);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->model(), c.model);
      EXPECT_EQ(answer->transportType(), c.transport);
      // The getters cover two keys only. The size catches a third: 2 entries when both were asked
      // for, 1 for either alone, 0 for the last two cases.
      EXPECT_EQ(answer->propertiesDictionary().size(), (c.model ? 1u : 0u) + (c.transport ? 1u : 0u));
    }
    // The set succeeds yet must change nothing. Coming after the cases, it is what the second
    // round checks.
    EXPECT_TRUE(source.setDeviceProperties(change, nullptr));
  }
}

TEST(DeviceIdentity, TwoRunsShareNamesButNotIdentifiers) {
  ExtensionDeviceSource first(*NetworkLayer::make());
  ExtensionDeviceSource second(*NetworkLayer::make());
  EXPECT_EQ(first.device->localizedName(), second.device->localizedName());
  // CFEqual compares values, not pointers, so two separate objects holding the same identifier
  // would count as equal and fail here.
  EXPECT_FALSE(CFEqual(first.device->deviceID(), second.device->deviceID()));
  EXPECT_FALSE(CFEqual(first._streamSource->stream->streamID(), second._streamSource->stream->streamID()));
  EXPECT_EQ(first._streamSource->stream->localizedName(), "VelmoRoomDevice.Video");
  EXPECT_EQ(first.device->streams().size(), 1u);
}

TEST(StreamProperties, OneFormatAndFixedAnswers) {
  ExtensionDeviceSource device(*NetworkLayer::make());
  ExtensionStreamSource& stream = *device._streamSource;
  const auto formats = stream.formats();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(formats[0]->formatDescription()), 0x32767579u);  // '2vuy'
  const auto size = CMVideoFormatDescriptionGetDimensions(formats[0]->formatDescription());
  EXPECT_EQ(size.width, 1280);
  EXPECT_EQ(size.height, 720);
  // CMTimeCompare compares the times themselves, so 1/60 written with another timescale would pass
  // too. Shortest and longest duration being equal leaves one frame rate.
  EXPECT_EQ(CMTimeCompare(formats[0]->minFrameDuration(), CMTimeMake(1, 60)), 0);
  EXPECT_EQ(CMTimeCompare(formats[0]->maxFrameDuration(), CMTimeMake(1, 60)), 0);
  EXPECT_FALSE(formats[0]->validFrameDurations());
  EXPECT_EQ(stream.availableProperties(),
            (Keys{CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration}));
  EXPECT_TRUE(stream.authorizedToStartStream(nullptr));

  struct SetCase {
    std::int64_t index;
    bool logsInvalid;
  };
  // Of these indexes 2 and 1 are expected to log, 0 and -1 to pass in silence. The set reports
  // success for each of them.
  for (const SetCase& c : {SetCase{0, false}, SetCase{2, true}, SetCase{-1, false}, SetCase{1, true}}) {
    // A capture per case, so that the line logged for index 2 is not counted against the -1 that
    // follows.
    os::LogCapture log;
    CMIOExtensionStreamProperties change;
    change.setActiveFormatIndex(c.index);
    change.setFrameDuration(CMTimeMake(1, 30));
    EXPECT_TRUE(stream.setStreamProperties(change, nullptr));
    // The field takes the index as given, even one that was just logged as invalid.
    EXPECT_EQ(stream.activeFormatIndex, c.index);
    const std::vector<os::LogLine> invalid{{OS_LOG_TYPE_ERROR, "Invalid index"}};
    EXPECT_EQ(log.lines(), c.logsInvalid ? invalid : std::vector<os::LogLine>());
    // What is answered does not follow what was set: with index 2 stored, the answer is still 0,
    // and the 1/30 asked for above still reads as 1/60.
    auto both = stream.streamProperties(stream.availableProperties(), nullptr);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->activeFormatIndex(), 0);
    ASSERT_TRUE(both->frameDuration());
    EXPECT_EQ(CMTimeCompare(*both->frameDuration(), CMTimeMake(1, 60)), 0);
  }
  auto durationOnly = stream.streamProperties({CMIOExtensionPropertyStreamFrameDuration}, nullptr);
  ASSERT_TRUE(durationOnly);
  EXPECT_FALSE(durationOnly->activeFormatIndex());
  EXPECT_TRUE(durationOnly->frameDuration());
}

}  // namespace
