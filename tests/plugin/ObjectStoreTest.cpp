// Selector names and bridged types, and the registry's lookups.

#include "plugin/ObjectStore.h"

#include <gtest/gtest.h>

#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "plugin/PlugIn.h"

namespace {

// The name lookup and the bridged-type check are called on the class and need no registry, while
// registered objects are kept per store under a numeric id. The rows here sample hardware, object,
// device, stream and control selectors. A code shared by two constants can give only one name, so
// a row may expect a name other than its constant's.
TEST(ObjectStore, NamesEverySelectorOfItsTable) {
  struct Case {
    CMIOObjectPropertySelector selector;
    const char* name;
  };
  const Case cases[] = {
      {kCMIOStreamPropertyFrameRate, "kCMIOStreamPropertyFrameRate"},
      {kCMIOObjectPropertyClass, "kCMIOObjectPropertyClass"},
      {0x79657320, "kCMIOHardwarePropertyAllowScreenCaptureDevices"},
      {0x75736572, "kCMIOHardwarePropertyUserSessionIsActiveOrHeadless"},
      {kCMIODevicePropertyDeviceMaster, "kCMIODevicePropertyDeviceMaster"},
      // 'ltnc' is shared by the device's and the stream's latency.
      {kCMIOStreamPropertyLatency, "kCMIODevicePropertyLatency"},
      {kCMIODevicePropertyScopePlayThrough, "kCMIODevicePropertyScopePlayThrough"},
      {kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio,
       "kCMIOStreamPropertyInitialPresentationTimeStampForLinkedAndSyncedAudio"},
      {kCMIOControlPropertyVariant, "kCMIOControlPropertyVariant"},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectStore::StringFromPropertySelector(c.selector), c.name);
}

TEST(ObjectStore, AnUnknownSelectorPrintsItsBytesLowestFirst) {
  // The number is read from its low byte up: 0x64, 0x63, 0x62, 0x61 print as d, c, b, a. The
  // wildcard's four bytes are equal, so it reads the same either way.
  EXPECT_EQ(ObjectStore::StringFromPropertySelector(0x61626364), "Unknown selector: dcba");  // 'abcd'
  EXPECT_EQ(ObjectStore::StringFromPropertySelector(kCMIOObjectPropertySelectorWildcard), "Unknown selector: ****");
}

TEST(ObjectStore, BridgesExactlyTheTenReferenceValuedSelectors) {
  const CMIOObjectPropertySelector bridged[] = {kCMIOObjectPropertyName,
                                                kCMIOObjectPropertyManufacturer,
                                                kCMIOObjectPropertyElementName,
                                                kCMIOObjectPropertyElementCategoryName,
                                                kCMIOObjectPropertyElementNumberName,
                                                kCMIODevicePropertyDeviceUID,
                                                kCMIODevicePropertyModelUID,
                                                kCMIOStreamPropertyFormatDescription,
                                                kCMIOStreamPropertyFormatDescriptions,
                                                kCMIOStreamPropertyClock};
  for (auto selector : bridged) EXPECT_TRUE(ObjectStore::IsBridgedTypeForSelector(selector)) << selector;
  EXPECT_FALSE(ObjectStore::IsBridgedTypeForSelector(kCMIODevicePropertyStreams));
  EXPECT_FALSE(ObjectStore::IsBridgedTypeForSelector(kCMIOStreamPropertyFrameRate));
  EXPECT_FALSE(ObjectStore::IsBridgedTypeForSelector(0x61626364));
}

TEST(ObjectStore, FindsWhatWasRegisteredAndNothingElse) {
  ObjectStore store;
  EXPECT_EQ(store.getObject(77), nullptr);
  auto first = std::make_shared<PlugIn>();
  auto second = std::make_shared<PlugIn>();
  store.setObject(first, 77);
  EXPECT_EQ(store.getObject(77), first);
  // Registering under an id already in use replaces the object, with no error and no second entry
  // to find.
  store.setObject(second, 77);
  EXPECT_EQ(store.getObject(77), second);
  // An id nobody registered gives null, from a store and from the static lookup alike.
  EXPECT_EQ(ObjectStore::GetObjectWithId(0xDEAD), nullptr);
  // Comparing addresses shows that each call returns the one shared store, not a copy.
  EXPECT_EQ(&ObjectStore::SharedObjectStore(), &ObjectStore::SharedObjectStore());
}

}  // namespace
