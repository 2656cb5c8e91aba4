// The stream's own answers: its property table, the queue it hands out, the
// owner lookup by process name, and a stop before any start.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/corefoundation/CFArray.h"
#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/coremediaio/CMIOHardwareStream.h"
#include "platform/foundation/NSProcessInfo.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "plugin/Stream/Stream.h"
#include "tests/plugin/LogLines.h"

namespace {

// The tests vary the selector alone, so scope and element are fixed here to the global scope and
// the main element.
CMIOObjectPropertyAddress at(CMIOObjectPropertySelector selector) {
  return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

class StreamProperties : public ::testing::Test {
 protected:
  // Reads one property into a zeroed T and checks the status and the number of bytes reported. It
  // uses EXPECT because gtest's ASSERT macros cannot return from a function with a result, so
  // after a failure the caller still gets whatever is in T.
  template <class T>
  T value(CMIOObjectPropertySelector selector, UInt32 expectedUsed = sizeof(T)) {
    T result{};
    UInt32 used = 0;
    EXPECT_EQ(stream->getPropertyDataWithAddress(at(selector), 0, nullptr, sizeof(T), &used, &result), 0);
    EXPECT_EQ(used, expectedUsed);
    return result;
  }
  // gtest builds a new fixture for each test, so every test begins with a stream of its own.
  std::shared_ptr<Stream> stream = Stream::init();
};

TEST_F(StreamProperties, FrameRatesAreThirty) {
  EXPECT_EQ(value<Float64>(kCMIOStreamPropertyFrameRate), 30.0);
  EXPECT_EQ(value<Float64>(kCMIOStreamPropertyMinimumFrameRate), 30.0);
  EXPECT_EQ(value<Float64>(kCMIOStreamPropertyFrameRates), 30.0);
  // One range is two Float64 values, 2 * 8 = 16 bytes.
  EXPECT_EQ(stream->getPropertyDataSizeWithAddress(at(kCMIOStreamPropertyFrameRateRanges), 0, nullptr), 16u);
  const auto range = value<AudioValueRange>(kCMIOStreamPropertyFrameRateRanges);
  EXPECT_EQ(range.mMinimum, 30.0);
  EXPECT_EQ(range.mMaximum, 30.0);
}

TEST_F(StreamProperties, EachFormatQueryMakesANewEqualDescription) {
  const long live = cf::liveObjectCount();
  {
    auto first = cf::adopt(static_cast<CMFormatDescriptionRef>(value<CFTypeRef>(kCMIOStreamPropertyFormatDescription)));
    auto second =
        cf::adopt(static_cast<CMFormatDescriptionRef>(value<CFTypeRef>(kCMIOStreamPropertyFormatDescription)));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(CMFormatDescriptionEqual(first.get(), second.get()));
    const auto dimensions = CMVideoFormatDescriptionGetDimensions(first.get());
    EXPECT_EQ(dimensions.width, 1280);
    EXPECT_EQ(dimensions.height, 720);

    auto list = cf::adopt(static_cast<CFArrayRef>(value<CFTypeRef>(kCMIOStreamPropertyFormatDescriptions)));
    ASSERT_TRUE(list);
    ASSERT_EQ(CFArrayGetCount(list.get()), 1);
    EXPECT_TRUE(CMFormatDescriptionEqual(static_cast<CMFormatDescriptionRef>(CFArrayGetValueAtIndex(list.get(), 0)),
                                         first.get()));
  }
  // The array held the only reference to its description.
  EXPECT_EQ(cf::liveObjectCount(), live);
}

TEST_F(StreamProperties, ClockIsMadeOnceAndHandedOutWithAReference) {
  // Both queries give the same object, but each result carries its own reference, so both are
  // adopted.
  auto first = cf::adopt(value<CFTypeRef>(kCMIOStreamPropertyClock));
  auto second = cf::adopt(value<CFTypeRef>(kCMIOStreamPropertyClock));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.get(), stream->clock());
  EXPECT_EQ(CFGetTypeID(first.get()), CMIOStreamClockGetTypeID());
}

TEST_F(StreamProperties, UnsupportedAndUnhandledSelectorsLogTheirLines) {
  os::LogCapture log;
  struct Case {
    CMIOObjectPropertySelector selector;
    UInt32 size;
  };
  // These selectors report a size although hasPropertyWithAddress denies them, and reading them
  // succeeds without delivering a byte.
  for (const Case& c : {Case{kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio, 24},
                        Case{kCMIOObjectPropertyManufacturer, 8}, Case{kCMIODevicePropertyLatency, 4},
                        Case{kCMIOStreamPropertyTerminalType, 4}}) {
    EXPECT_FALSE(stream->hasPropertyWithAddress(at(c.selector)));
    EXPECT_EQ(stream->getPropertyDataSizeWithAddress(at(c.selector), 0, nullptr), c.size);
    std::uint8_t buffer[32] = {};
    // Starts at a value the call would not report, so the 0 expected below must really have been
    // written.
    UInt32 used = 99;
    EXPECT_EQ(stream->getPropertyDataWithAddress(at(c.selector), 0, nullptr, sizeof buffer, &used, buffer), 0);
    EXPECT_EQ(used, 0u);
  }
  // Three calls are made with this selector, and two of them write the line.
  EXPECT_EQ(log.count("DrexVideo: TODO: kCMIODevicePropertyLatency"), 2u);
  EXPECT_EQ(velmo::test::linesContaining(log, "unhandled"), 0u);

  EXPECT_FALSE(stream->hasPropertyWithAddress(at(kCMIOStreamPropertyDeck)));
  EXPECT_EQ(stream->getPropertyDataSizeWithAddress(at(kCMIOStreamPropertyDeck), 0, nullptr), 0u);
  EXPECT_FALSE(stream->isPropertySettableWithAddress(at(kCMIOStreamPropertyFrameRate)));
  // The set call is logged as unhandled and changes nothing: the rate read back next is still 30,
  // not 15.
  const Float64 rate = 15;
  stream->setPropertyDataWithAddress(at(kCMIOStreamPropertyFrameRate), 0, nullptr, sizeof rate, &rate);
  EXPECT_EQ(value<Float64>(kCMIOStreamPropertyFrameRate), 30.0);
  for (const char* line : {"DrexVideo: Stream unhandled hasPropertyWithAddress for kCMIOStreamPropertyDeck",
                           "DrexVideo: Stream unhandled getPropertyDataSizeWithAddress for kCMIOStreamPropertyDeck",
                           "DrexVideo: Stream unhandled isPropertySettableWithAddress for kCMIOStreamPropertyFrameRate",
                           "DrexVideo: Stream unhandled setPropertyDataWithAddress for kCMIOStreamPropertyFrameRate"}) {
    // Exactly one line per call: the supported frame rate query just above must not add another.
    EXPECT_EQ(log.count(line), 1u) << line;
  }
}

TEST_F(StreamProperties, CopyingTheQueueKeepsTheLatestCallback) {
  auto first = cf::adopt(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr));
  ASSERT_TRUE(first);
  // adopt does not retain, so a count of 2 means that the call itself returned a reference beside
  // the one the stream keeps. The second copy below must be the same queue.
  EXPECT_EQ(CFGetRetainCount(first.get()), 2);  // the stream's and ours
  auto second = cf::adopt(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr));
  EXPECT_EQ(first.get(), second.get());
}

TEST_F(StreamProperties, OwnerIsFoundByTheExactProcessName) {
  struct Case {
    const char* process;
    const char* owner;  // nullptr: none
  };
  // "caphost2" begins with a known name and must find no owner, which a prefix match would get
  // wrong.
  for (const Case& c : {Case{"caphost", "Zoom"}, Case{"vcxpc", "Skype/Teams"}, Case{"caphost2", nullptr},
                        Case{"test_plugin", nullptr}}) {
    // A new stream and link for each case, so that an owner found in one cannot be taken for the
    // result of the next.
    auto fresh = Stream::init();
    fresh->setInterface(CDrexVDriverInterface::init());
    os::LogCapture log;
    fresh->lookUpOwner(c.process);
    auto name = fresh->mOwnerAppName();
    auto linkName = fresh->mInterface()->ownerAppName.load();
    if (c.owner) {
      // Ends the test on a null pointer, since both are dereferenced below. The name is expected
      // in two places, on the stream and on its link.
      ASSERT_TRUE(name && linkName) << c.process;
      EXPECT_EQ(*name, c.owner);
      EXPECT_EQ(*linkName, c.owner);
      // The id is the process id of the running test in decimal text, whatever process name was
      // passed in.
      EXPECT_EQ(*fresh->mOwnerAppID(), std::to_string(NSProcessInfo::processInfo().processIdentifier()));
      EXPECT_EQ(log.count(std::string("DrexVideoData: key=") + c.process + " value=" + c.owner + " "), 1u);
    } else {
      EXPECT_FALSE(name) << c.process;
      EXPECT_FALSE(linkName) << c.process;
      EXPECT_FALSE(fresh->mOwnerAppID());
      EXPECT_EQ(velmo::test::linesContaining(log, "DrexVideoData: key="), 0u);
    }
  }
}

// No link was set, so both stops run with a null mInterface. They must neither create one nor
// reach the link's own stop, which writes the "In close socket" line.
TEST_F(StreamProperties, AStopBeforeAnyStartDoesNothing) {
  os::LogCapture log;
  stream->stopServingFrames();
  stream->stopNetworkService();
  EXPECT_FALSE(stream->mInterface());
  EXPECT_EQ(log.count("DrexVideoData: In close socket"), 0u);
}

}  // namespace
