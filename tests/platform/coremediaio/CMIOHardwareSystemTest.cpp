/*
 * These tests write and read one property of the system object and check that bad calls are
 * refused with the right status. The property's value outlives a single test, so a test that reads
 * it writes a known value first. A hook can make writes fail, and whoever sets it must set it
 * back.
 */
#include "platform/coremediaio/CMIOHardwareSystem.h"

#include <gtest/gtest.h>

namespace {

constexpr CMIOObjectPropertyAddress kAllow{kCMIOHardwarePropertyAllowScreenCaptureDevices,
                                           kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};

// The start value of 99 is neither of the values written, so a read that reports success without
// storing anything is noticed. The size used is checked for the same reason.
UInt32 readAllow() {
  UInt32 value = 99;
  UInt32 used = 0;
  EXPECT_EQ(CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, sizeof value, &used, &value),
            kCMIOHardwareNoError);
  EXPECT_EQ(used, sizeof value);
  return value;
}

TEST(CMIOHardwareSystem, TheSystemObjectKeepsWhetherScreenCaptureDevicesAreShown) {
  const UInt32 allow = 1;
  ASSERT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, sizeof allow, &allow),
            kCMIOHardwareNoError);
  EXPECT_EQ(readAllow(), 1u);
  // Writing 0 after 1 shows that the second write really replaces the first.
  const UInt32 deny = 0;
  ASSERT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, sizeof deny, &deny),
            kCMIOHardwareNoError);
  EXPECT_EQ(readAllow(), 0u);
}

TEST(CMIOHardwareSystem, BadWritesAreRefusedWithTheirStatus) {
  const UInt32 allow = 1;
  // Each of these two addresses differs from the good one in one field: the first in its selector,
  // the second in its scope.
  const CMIOObjectPropertyAddress other{0x6F776E72, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  const CMIOObjectPropertyAddress input{kCMIOHardwarePropertyAllowScreenCaptureDevices, kCMIODevicePropertyScopeInput,
                                        kCMIOObjectPropertyElementMain};
  // Eight bytes where the property takes four: the size must match, even though the number would
  // fit.
  const UInt64 wide = 1;
  EXPECT_EQ(CMIOObjectSetPropertyData(7, &kAllow, 0, nullptr, sizeof allow, &allow), kCMIOHardwareBadObjectError);
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &other, 0, nullptr, sizeof allow, &allow),
            kCMIOHardwareUnknownPropertyError);
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &input, 0, nullptr, sizeof allow, &allow),
            kCMIOHardwareUnknownPropertyError);
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, sizeof wide, &wide),
            kCMIOHardwareBadPropertySizeError);
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, sizeof allow, nullptr),
            kCMIOHardwareIllegalOperationError);
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, nullptr, 0, nullptr, sizeof allow, &allow),
            kCMIOHardwareIllegalOperationError);
  // Reads check the size too: two bytes cannot hold the four-byte value.
  UInt32 small = 0;
  UInt32 used = 0;
  EXPECT_EQ(CMIOObjectGetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, 2, &used, &small),
            kCMIOHardwareBadPropertySizeError);
}

TEST(CMIOHardwareSystem, ATestCanMakeWritesFail) {
  // Stores a known 0 first, so that a refused write of 1 can be told from one that went through.
  const UInt32 deny = 0;
  ASSERT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, sizeof deny, &deny),
            kCMIOHardwareNoError);
  cmio::setSystemObjectWriteStatusForTesting(kCMIOHardwareUnspecifiedError);
  const UInt32 allow = 1;
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, sizeof allow, &allow),
            kCMIOHardwareUnspecifiedError);
  // A write that fails must leave the stored value as it was.
  EXPECT_EQ(readAllow(), 0u);
  // The forced status must be lifted, or later writes in this process would keep failing. The
  // checks in between are EXPECTs, so a failed one does not skip this line.
  cmio::setSystemObjectWriteStatusForTesting(kCMIOHardwareNoError);
  EXPECT_EQ(CMIOObjectSetPropertyData(kCMIOObjectSystemObject, &kAllow, 0, nullptr, sizeof allow, &allow),
            kCMIOHardwareNoError);
  EXPECT_EQ(readAllow(), 1u);
}

}  // namespace
