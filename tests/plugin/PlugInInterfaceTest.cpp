// The plug-in's table as a host drives it: factory and interface query,
// reference counts, initialisation and publication, the property entries of
// plug-in, device and stream, ids that were never registered, deck calls.

#include "plugin/PlugInInterface.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/corefoundation/CFString.h"
#include "platform/coremedia/CMFormatDescription.h"
#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/coremediaio/test/PlugInHostFake.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/plugin/LogLines.h"

namespace {

using velmo::test::PlugInHostFake;

// The id the suite passes to InitializeWithObjectID. The plug-in object then answers under it, and
// the device gives it back as the value of kCMIODevicePropertyPlugIn.
constexpr CMIOObjectID kPlugInId = 10;
// Has to differ from kPlugInId and from the ids the host fake hands out, or the checks for
// kCMIOHardwareBadObjectError would reach a real object.
constexpr CMIOObjectID kNeverRegistered = 999;

// PlugInRef() points to a pointer to the function table, in the COM manner. Calls therefore go
// through the table's function pointers and pass the same ref again as their first argument.
CMIOHardwarePlugInInterface& table() { return **PlugInRef(); }
// Fixes scope and element, so the tests vary the selector alone. The result is a temporary, which
// is why callers keep it in a local before they take its address.
CMIOObjectPropertyAddress at(CMIOObjectPropertySelector selector) {
  return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}
// QueryInterface takes the id as plain bytes by value, not as a CFUUIDRef.
CFUUIDBytes bytesOf(CFUUIDRef uuid) { return CFUUIDGetUUIDBytes(uuid); }

// Drives one plug-in, initialised once, through its table for every test of the suite. Device,
// stream and stored property values carry over from test to test, so a test that changes a value
// or the reference count has to put it back.
class PlugInTable : public ::testing::Test {
 protected:
  // The host is attached before initialisation because that call already creates and publishes
  // objects through it. The device is the first object created and the stream the second, and
  // their ids are taken from those positions.
  static void SetUpTestSuite() {
    host = new PlugInHostFake();
    PlugInHost::attach(PlugInRef(), host);
    ASSERT_EQ(table().InitializeWithObjectID(PlugInRef(), kPlugInId), kCMIOHardwareNoError);
    device = host->created.at(0).id;
    stream = host->created.at(1).id;
  }
  // Detaches before deleting, so the plug-in is not left holding a pointer to a freed host.
  static void TearDownTestSuite() {
    PlugInHost::detach(PlugInRef(), host);
    delete host;
  }

  // The value of a property through the table, as raw bytes.
  std::vector<std::uint8_t> get(CMIOObjectID id, CMIOObjectPropertySelector selector, UInt32 size,
                                OSStatus expected = kCMIOHardwareNoError) {
    // The fill is not zero, so a byte the plug-in did not write cannot pass for an answer of 0.
    // The buffer is 8 bytes longer than the size announced in the call.
    std::vector<std::uint8_t> buffer(size + 8, 0xEE);
    // Starts above any size the tests ask for. An entry that leaves it untouched therefore fails
    // the check against size below, on error paths too.
    UInt32 used = 1234;
    const auto address = at(selector);
    EXPECT_EQ(table().ObjectGetPropertyData(PlugInRef(), id, &address, 0, nullptr, size, &used, buffer.data()),
              expected);
    EXPECT_LE(used, size);
    // Cut to what the entry says it wrote, so an empty result means zero bytes reported, whatever
    // the status was.
    buffer.resize(used);
    return buffer;
  }
  // Reads a property of fixed size. A reply of another length fails the test and yields a zeroed
  // T, because the copy is made only when the lengths agree.
  template <class T>
  T value(CMIOObjectID id, CMIOObjectPropertySelector selector) {
    auto bytes = get(id, selector, sizeof(T));
    T result{};
    EXPECT_EQ(bytes.size(), sizeof(T));
    if (bytes.size() == sizeof(T)) std::memcpy(&result, bytes.data(), sizeof(T));
    return result;
  }
  std::string text(CMIOObjectID id, CMIOObjectPropertySelector selector) {
    // The string arrives with a reference that belongs to the caller, so it is adopted here and
    // released on return. A null string becomes the text "<null>", which shows up readably in a
    // failed comparison.
    auto owned = cf::adopt(static_cast<CFStringRef>(value<CFTypeRef>(id, selector)));
    return owned ? cf::toStdString(owned.get()) : "<null>";
  }
  UInt32 size(CMIOObjectID id, CMIOObjectPropertySelector selector) {
    // A start value that is no expected size: where a test expects 0, the entry must have written
    // that 0 itself.
    UInt32 result = 777;
    const auto address = at(selector);
    EXPECT_EQ(table().ObjectGetPropertyDataSize(PlugInRef(), id, &address, 0, nullptr, &result), kCMIOHardwareNoError);
    return result;
  }
  bool has(CMIOObjectID id, CMIOObjectPropertySelector selector) {
    const auto address = at(selector);
    return table().ObjectHasProperty(PlugInRef(), id, &address);
  }
  bool settable(CMIOObjectID id, CMIOObjectPropertySelector selector) {
    // Neither true nor false as the entry would write it. Left untouched, the 2 converts to true
    // on return, so a check for false also proves that the entry wrote its answer.
    Boolean result = 2;
    const auto address = at(selector);
    EXPECT_EQ(table().ObjectIsPropertySettable(PlugInRef(), id, &address, &result), kCMIOHardwareNoError);
    return result;
  }
  // Hands the status back unchecked, unlike the reading helpers, since the caller decides which
  // status is right. It always sends the four bytes of an SInt32.
  OSStatus set(CMIOObjectID id, CMIOObjectPropertySelector selector, SInt32 value) {
    const auto address = at(selector);
    return table().ObjectSetPropertyData(PlugInRef(), id, &address, 0, nullptr, sizeof value, &value);
  }

  // Static because SetUpTestSuite and TearDownTestSuite are static and gtest builds a new fixture
  // object for each test.
  static inline PlugInHostFake* host = nullptr;
  static inline CMIOObjectID device = 0;
  static inline CMIOObjectID stream = 0;
};

// Checks what SetUpTestSuite set off. The device has to come first in both lists, since the stream
// is created and published with the device's id as its owner.
TEST_F(PlugInTable, InitialisationCreatesAndPublishesTheDeviceAndItsStream) {
  ASSERT_EQ(host->created.size(), 2u);
  EXPECT_EQ(host->created[0].owner, kCMIOObjectSystemObject);
  EXPECT_EQ(host->created[0].classID, kCMIODeviceClassID);
  EXPECT_EQ(host->created[1].owner, device);
  EXPECT_EQ(host->created[1].classID, kCMIOStreamClassID);
  ASSERT_EQ(host->published.size(), 2u);
  EXPECT_EQ(host->published[0].owner, kCMIOObjectSystemObject);
  EXPECT_EQ(host->published[0].id, device);
  EXPECT_EQ(host->published[1].owner, device);
  EXPECT_EQ(host->published[1].id, stream);
  // Initialize, which carries no object id, is refused even though the plug-in is already
  // initialised through InitializeWithObjectID.
  EXPECT_EQ(table().Initialize(PlugInRef()), kCMIOHardwareUnspecifiedError);
}

// The factory goes by the type id and the query by the interface id. The interface id given to the
// factory yields null, just as a null type does.
TEST_F(PlugInTable, FactoryAndQueryAnswerOnlyThePlugInTypeAndInterface) {
  os::LogCapture log;
  EXPECT_EQ(PlugInMain(nullptr, kCMIOHardwarePlugInTypeID), PlugInRef());
  EXPECT_EQ(PlugInMain(nullptr, kCMIOHardwarePlugInInterfaceID), nullptr);
  EXPECT_EQ(PlugInMain(nullptr, nullptr), nullptr);

  // Read after the factory calls, so whatever they do to the count stays out of the comparison.
  const SInt32 before = PlugInRefCount();
  // A non-null value that must be overwritten: with the ref when the query succeeds and, after the
  // same reset further down, with null when it is refused.
  LPVOID out = reinterpret_cast<LPVOID>(0x1);
  EXPECT_EQ(table().QueryInterface(PlugInRef(), bytesOf(kCMIOHardwarePlugInInterfaceID), &out), S_OK);
  EXPECT_EQ(out, PlugInRef());
  EXPECT_EQ(PlugInRefCount(), before + 1);
  // A successful query adds a reference but does not write the line that AddRef writes.
  EXPECT_EQ(velmo::test::linesContaining(log, "sRefCount now"), 0u);

  out = reinterpret_cast<LPVOID>(0x1);
  // IUnknown is refused like any other id: out is cleared, the UUID is logged and the count does
  // not move.
  EXPECT_EQ(table().QueryInterface(PlugInRef(), bytesOf(IUnknownUUID), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(log.count("DrexVideo: HardwarePlugIn_QueryInterface ERR Queried for some weird UUID "
                      "00000000-0000-0000-C000-000000000046"),
            1u);
  EXPECT_EQ(table().QueryInterface(PlugInRef(), bytesOf(kCMIOHardwarePlugInTypeID), nullptr), E_POINTER);
  EXPECT_EQ(log.count("DrexVideo: HardwarePlugIn_QueryInterface Received an empty interface"), 1u);
  EXPECT_EQ(PlugInRefCount(), before + 1);
  // Returns the reference gained by the one successful query, so the count leaves this test as it
  // was when read.
  table().Release(PlugInRef());
}

// Both entries return the count after the change. From a start of 1 the four calls return 2, 3, 2
// and 1, and the log is checked for the 3 of the second AddRef and the 2 of the first Release.
TEST_F(PlugInTable, AddRefAndReleaseMoveTheCountAndLogIt) {
  const SInt32 start = PlugInRefCount();
  os::LogCapture log;
  EXPECT_EQ(table().AddRef(PlugInRef()), static_cast<ULONG>(start + 1));
  EXPECT_EQ(table().AddRef(PlugInRef()), static_cast<ULONG>(start + 2));
  EXPECT_EQ(table().Release(PlugInRef()), static_cast<ULONG>(start + 1));
  EXPECT_EQ(table().Release(PlugInRef()), static_cast<ULONG>(start));
  EXPECT_EQ(log.count("DrexVideo: HardwarePlugIn_AddRef sRefCount now = " + std::to_string(start + 2)), 1u);
  EXPECT_EQ(log.count("DrexVideo: HardwarePlugIn_Release sRefCount now = " + std::to_string(start + 1)), 1u);
}

TEST_F(PlugInTable, IdsNeverRegisteredReachNoObjectInAnyEntry) {
  os::LogCapture log;
  const auto address = at(kCMIOObjectPropertyName);
  Boolean flag = 0;
  UInt32 size = 0, used = 0;
  std::uint64_t data = 0;
  CMSimpleQueueRef queue = nullptr;
  EXPECT_FALSE(table().ObjectHasProperty(PlugInRef(), kNeverRegistered, &address));
  EXPECT_EQ(table().ObjectIsPropertySettable(PlugInRef(), kNeverRegistered, &address, &flag),
            kCMIOHardwareBadObjectError);
  EXPECT_EQ(table().ObjectGetPropertyDataSize(PlugInRef(), kNeverRegistered, &address, 0, nullptr, &size),
            kCMIOHardwareBadObjectError);
  EXPECT_EQ(table().ObjectGetPropertyData(PlugInRef(), kNeverRegistered, &address, 0, nullptr, 8, &used, &data),
            kCMIOHardwareBadObjectError);
  EXPECT_EQ(table().ObjectSetPropertyData(PlugInRef(), kNeverRegistered, &address, 0, nullptr, 8, &data),
            kCMIOHardwareBadObjectError);
  EXPECT_EQ(table().DeviceStartStream(PlugInRef(), device, kNeverRegistered), kCMIOHardwareBadObjectError);
  EXPECT_EQ(table().DeviceStopStream(PlugInRef(), device, kNeverRegistered), kCMIOHardwareBadObjectError);
  EXPECT_EQ(table().StreamCopyBufferQueue(PlugInRef(), kNeverRegistered, nullptr, nullptr, &queue),
            kCMIOHardwareBadObjectError);
  // Ids of objects that are not streams are refused where a stream is needed.
  EXPECT_EQ(table().DeviceStartStream(PlugInRef(), device, device), kCMIOHardwareBadObjectError);
  EXPECT_EQ(table().StreamCopyBufferQueue(PlugInRef(), kPlugInId, nullptr, nullptr, &queue),
            kCMIOHardwareBadObjectError);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(data, 0u);
  EXPECT_EQ(velmo::test::linesContaining(log, " ERR nil object"), 10u);
  EXPECT_EQ(velmo::test::linesContaining(log, "unhandled"), 0u);
}

TEST_F(PlugInTable, NullOutPointersGetAStatus) {
  const auto address = at(kCMIOObjectPropertyName);
  UInt32 used = 0;
  EXPECT_FALSE(table().ObjectHasProperty(PlugInRef(), device, nullptr));
  EXPECT_EQ(table().ObjectIsPropertySettable(PlugInRef(), device, &address, nullptr),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(table().ObjectGetPropertyDataSize(PlugInRef(), device, &address, 0, nullptr, nullptr),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(table().ObjectGetPropertyData(PlugInRef(), device, &address, 0, nullptr, 8, nullptr, &used),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(table().ObjectGetPropertyData(PlugInRef(), device, &address, 0, nullptr, 8, &used, nullptr),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(table().ObjectSetPropertyData(PlugInRef(), device, &address, 0, nullptr, 4, nullptr),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(table().StreamCopyBufferQueue(PlugInRef(), stream, nullptr, nullptr, nullptr),
            kCMIOHardwareIllegalOperationError);
}

TEST_F(PlugInTable, PlugInObjectAnswersItsNameOnly) {
  os::LogCapture log;
  EXPECT_TRUE(has(kPlugInId, kCMIOObjectPropertyName));
  EXPECT_FALSE(settable(kPlugInId, kCMIOObjectPropertyName));
  EXPECT_EQ(size(kPlugInId, kCMIOObjectPropertyName), 8u);
  EXPECT_EQ(text(kPlugInId, kCMIOObjectPropertyName), "DrexVideoDriver Plugin");
  EXPECT_EQ(velmo::test::linesContaining(log, "unhandled"), 0u);

  EXPECT_FALSE(has(kPlugInId, kCMIOObjectPropertyManufacturer));
  EXPECT_EQ(size(kPlugInId, kCMIOObjectPropertyManufacturer), 0u);
  EXPECT_TRUE(get(kPlugInId, kCMIOObjectPropertyManufacturer, 8).empty());
  EXPECT_EQ(set(kPlugInId, kCMIOObjectPropertyName, 1), kCMIOHardwareNoError);
  EXPECT_EQ(text(kPlugInId, kCMIOObjectPropertyName), "DrexVideoDriver Plugin");
  for (const char* line :
       {"DrexVideo: PlugIn unhandled hasPropertyWithAddress for kCMIOObjectPropertyManufacturer",
        "DrexVideo: PlugIn unhandled getPropertyDataSizeWithAddress for kCMIOObjectPropertyManufacturer",
        "DrexVideo: PlugIn unhandled getPropertyDataWithAddress for kCMIOObjectPropertyManufacturer",
        "DrexVideo: PlugIn unhandled setPropertyDataWithAddress for kCMIOObjectPropertyName"}) {
    EXPECT_EQ(log.count(line), 1u) << line;
  }
  EXPECT_EQ(log.count("DrexVideo: HardwarePlugIn_ObjectGetPropertyData PlugIn(10) kCMIOObjectPropertyName self=" +
                      cf::format("%p", static_cast<void*>(PlugInRef())) + " data(id)=DrexVideoDriver Plugin"),
            2u);
}

TEST_F(PlugInTable, DeviceAnswersItsTable) {
  EXPECT_EQ(text(device, kCMIOObjectPropertyName), "Camera (Velmo Room Device)");
  EXPECT_EQ(text(device, kCMIOObjectPropertyManufacturer), "Drexwerk");
  EXPECT_EQ(text(device, kCMIOObjectPropertyElementCategoryName), "catname");
  EXPECT_EQ(text(device, kCMIOObjectPropertyElementNumberName), "element number name");
  EXPECT_EQ(text(device, kCMIODevicePropertyDeviceUID), "CMIO Simple Device");
  EXPECT_EQ(text(device, kCMIODevicePropertyModelUID), "CMIO Simple Model");
  struct Number {
    CMIOObjectPropertySelector selector;
    SInt32 value;
  };
  for (const Number& n :
       {Number{kCMIODevicePropertyTransportType, 0x626C746E}, Number{kCMIODevicePropertyDeviceIsAlive, 1},
        Number{kCMIODevicePropertyDeviceCanBeDefaultDevice, 1}, Number{kCMIODevicePropertyDeviceIsRunning, 1},
        Number{kCMIODevicePropertyDeviceIsRunningSomewhere, 1}, Number{kCMIODevicePropertyDeviceHasChanged, 0},
        Number{kCMIODevicePropertyLatency, 0}, Number{kCMIODevicePropertyHogMode, -1},
        Number{kCMIODevicePropertyPlugIn, SInt32(kPlugInId)}, Number{kCMIODevicePropertyStreams, SInt32(stream)}}) {
    EXPECT_TRUE(has(device, n.selector)) << n.selector;
    EXPECT_FALSE(settable(device, n.selector)) << n.selector;
    EXPECT_EQ(size(device, n.selector), 4u) << n.selector;
    EXPECT_EQ(value<SInt32>(device, n.selector), n.value) << n.selector;
  }
  EXPECT_EQ(size(device, kCMIODevicePropertyCanProcessAVCCommand), 1u);
  EXPECT_EQ(get(device, kCMIODevicePropertyCanProcessRS422Command, 1), std::vector<std::uint8_t>{0});
}

// These two are the device's settable properties among those tested here. The suite shares the
// device, so both are back at 0 when the test ends.
TEST_F(PlugInTable, DeviceMasterAndExcludeNonDALAccessAreStoredAndReadBack) {
  EXPECT_TRUE(settable(device, kCMIODevicePropertyDeviceMaster));
  EXPECT_TRUE(settable(device, kCMIODevicePropertyExcludeNonDALAccess));
  EXPECT_EQ(value<SInt32>(device, kCMIODevicePropertyDeviceMaster), 0);
  EXPECT_EQ(set(device, kCMIODevicePropertyDeviceMaster, 4242), kCMIOHardwareNoError);
  EXPECT_EQ(value<SInt32>(device, kCMIODevicePropertyDeviceMaster), 4242);
  EXPECT_EQ(set(device, kCMIODevicePropertyExcludeNonDALAccess, 7), kCMIOHardwareNoError);
  // This property is kept as a flag: a 7 goes in and a 1 comes out. The device master keeps the
  // number itself, as the 4242 above shows.
  EXPECT_EQ(value<UInt32>(device, kCMIODevicePropertyExcludeNonDALAccess), 1u);
  EXPECT_EQ(set(device, kCMIODevicePropertyExcludeNonDALAccess, 0), kCMIOHardwareNoError);
  EXPECT_EQ(value<UInt32>(device, kCMIODevicePropertyExcludeNonDALAccess), 0u);
  // Too short a value changes nothing.
  const auto address = at(kCMIODevicePropertyDeviceMaster);
  // Two bytes where four are needed. The 9 must not reach even part of the stored number, so 4242
  // is read again afterwards.
  const std::uint16_t shortValue = 9;
  EXPECT_EQ(table().ObjectSetPropertyData(PlugInRef(), device, &address, 0, nullptr, 2, &shortValue),
            kCMIOHardwareBadPropertySizeError);
  EXPECT_EQ(value<SInt32>(device, kCMIODevicePropertyDeviceMaster), 4242);
  set(device, kCMIODevicePropertyDeviceMaster, 0);
}

TEST_F(PlugInTable, StreamConfigurationAndLinkedAudioAreQuietlyAbsent) {
  os::LogCapture log;
  EXPECT_FALSE(has(device, kCMIODevicePropertyStreamConfiguration));
  EXPECT_FALSE(settable(device, kCMIODevicePropertyStreamConfiguration));
  EXPECT_FALSE(has(device, kCMIODevicePropertyLinkedCoreAudioDeviceUID));
  EXPECT_EQ(velmo::test::linesContaining(log, "unhandled"), 0u);
  EXPECT_EQ(size(device, kCMIODevicePropertyStreamConfiguration), 8u);
  EXPECT_TRUE(get(device, kCMIODevicePropertyStreamConfiguration, 8).empty());
  EXPECT_EQ(log.count("DrexVideo: TODO kCMIODevicePropertyStreamConfiguration"), 1u);
  EXPECT_TRUE(get(device, kCMIODevicePropertyLinkedCoreAudioDeviceUID, 8).empty());
  EXPECT_EQ(
      log.count(
          "DrexVideo: Device unhandled getPropertyDataWithAddress for kCMIODevicePropertyLinkedCoreAudioDeviceUID"),
      1u);
  EXPECT_EQ(velmo::test::linesContaining(log, "unhandled"), 1u);
}

// Each size is below what the value needs, such as 4 bytes for an 8-byte string reference or 3 for
// a 4-byte stream id. The helper also requires the used count to be 0, so nothing may be cut short
// and handed over.
TEST_F(PlugInTable, UndersizedBuffersGetNothingAndASizeError) {
  os::LogCapture log;
  // Taken before the calls: a string or description created and then not delivered would have no
  // owner and would leave this count higher.
  const long live = cf::liveObjectCount();
  EXPECT_TRUE(get(device, kCMIOObjectPropertyName, 4, kCMIOHardwareBadPropertySizeError).empty());
  EXPECT_TRUE(get(device, kCMIODevicePropertyStreams, 3, kCMIOHardwareBadPropertySizeError).empty());
  EXPECT_TRUE(get(stream, kCMIOStreamPropertyFrameRateRanges, 8, kCMIOHardwareBadPropertySizeError).empty());
  EXPECT_TRUE(get(stream, kCMIOStreamPropertyFormatDescription, 0, kCMIOHardwareBadPropertySizeError).empty());
  EXPECT_EQ(cf::liveObjectCount(), live);  // nothing was made for the caller
  // The log reads nothing the object did not write.
  EXPECT_EQ(velmo::test::linesContaining(log, "data(id)"), 0u);
  EXPECT_EQ(velmo::test::linesContaining(log, "data(int)"), 0u);
}

TEST_F(PlugInTable, StreamAnswersThroughTheTable) {
  EXPECT_EQ(text(stream, kCMIOObjectPropertyName), "DrexVideoDriver Stream");
  EXPECT_EQ(text(stream, kCMIOObjectPropertyElementName), "DrexVideoDriver Stream Element");
  EXPECT_EQ(value<Float64>(stream, kCMIOStreamPropertyFrameRate), 30.0);
  auto description =
      cf::adopt(static_cast<CMFormatDescriptionRef>(value<CFTypeRef>(stream, kCMIOStreamPropertyFormatDescription)));
  ASSERT_TRUE(description);
  EXPECT_EQ(CMFormatDescriptionGetMediaSubType(description.get()), kCVPixelFormatType_422YpCbCr8);
  EXPECT_FALSE(settable(stream, kCMIOStreamPropertyFrameRate));
  EXPECT_FALSE(has(stream, kCMIOStreamPropertyDirection));
  EXPECT_EQ(value<UInt32>(stream, kCMIOStreamPropertyDirection), 1u);

  CMSimpleQueueRef queue = nullptr;
  ASSERT_EQ(table().StreamCopyBufferQueue(PlugInRef(), stream, nullptr, nullptr, &queue), kCMIOHardwareNoError);
  ASSERT_TRUE(queue);
  EXPECT_EQ(CMSimpleQueueGetCapacity(queue), 30);
  CFRelease(queue);
}

TEST_F(PlugInTable, DeckControlIsRefusedAndTheRestAnswersZero) {
  EXPECT_EQ(table().StreamDeckPlay(PlugInRef(), stream), kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(table().StreamDeckStop(PlugInRef(), stream), kCMIOHardwareIllegalOperationError);
  // Backward, still, normal and fast speeds all get the same answer, so the refusal does not
  // depend on the argument.
  for (SInt32 speed : {-3, 0, 1, 100}) {
    EXPECT_EQ(table().StreamDeckJog(PlugInRef(), stream, speed), kCMIOHardwareIllegalOperationError);
  }
  EXPECT_EQ(table().StreamDeckCueTo(PlugInRef(), stream, 12.0, true), kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(table().DeviceSuspend(PlugInRef(), device), kCMIOHardwareNoError);
  EXPECT_EQ(table().DeviceResume(PlugInRef(), device), kCMIOHardwareNoError);
  // The command pointer is null here and in the next call, and both still report success.
  EXPECT_EQ(table().DeviceProcessAVCCommand(PlugInRef(), device, nullptr), kCMIOHardwareNoError);
  EXPECT_EQ(table().DeviceProcessRS422Command(PlugInRef(), device, nullptr), kCMIOHardwareNoError);
  // The order in which tests run must not matter, so the shared device and stream have to outlive
  // this call.
  EXPECT_EQ(table().Teardown(PlugInRef()), kCMIOHardwareNoError);
  EXPECT_EQ(text(device, kCMIOObjectPropertyName), "Camera (Velmo Room Device)");  // teardown keeps the objects
}

// Runs outside the PlugInTable fixture because every case needs a host of its own that fails at a
// chosen step. Initialisation must stop there, log one line and return the host's status.
TEST(PlugInInitialisation, AFailedCreationOrPublicationIsLoggedAndReturned) {
  struct Case {
    // Which call of its kind fails, counted from 1, with 0 for none. Creation 1 is the device and
    // 2 the stream; publication 1 is the device under the plug-in and 2 the stream under the
    // device.
    int failCreation, failPublication;
    OSStatus status;
    // The number at the end of each line is the returned status in decimal.
    const char* line;
  };
  const Case cases[] = {
      {1, 0, kCMIOHardwareUnspecifiedError, "DrexVideo: CMIOObjectCreate Error 2003329396"},
      {2, 0, kCMIOHardwareUnspecifiedError, "DrexVideo: CMIOObjectCreate Error 2003329396"},
      {0, 1, kCMIOHardwareBadObjectError, "DrexVideo: CMIOObjectsPublishedAndDied plugin/device Error 560947818"},
      {0, 2, kCMIOHardwareBadObjectError, "DrexVideo: CMIOObjectsPublishedAndDied device/stream Error 560947818"},
  };
  for (const auto& c : cases) {
    PlugInHostFake failing;
    // New ids begin at 500, away from the plug-in id 400 used below and from the ids of the other
    // suite.
    failing.nextId = 500;
    failing.failCreation = c.failCreation;
    failing.failPublication = c.failPublication;
    PlugInHost::attach(PlugInRef(), &failing);
    os::LogCapture log;
    EXPECT_EQ(table().InitializeWithObjectID(PlugInRef(), 400), c.status) << c.line;
    EXPECT_EQ(log.count(c.line), 1u) << c.line;
    // Must come before the end of the loop body, where the fake is destroyed while the plug-in
    // lives on.
    PlugInHost::detach(PlugInRef(), &failing);
  }
}

}  // namespace
