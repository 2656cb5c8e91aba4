#pragma once
// The camera system's object model as both the plug-in side and the host
// side see it: object ids, property addresses, classes, scopes and the
// hardware status codes. Plain values only; the calls that act on objects
// live beside the code that serves them.

#include "platform/corefoundation/CFBase.h"

#pragma pack(push, 4)

using CMIOObjectID = UInt32;
using CMIOClassID = UInt32;
using CMIOObjectPropertySelector = UInt32;
using CMIOObjectPropertyScope = UInt32;
using CMIOObjectPropertyElement = UInt32;
using CMIODeviceID = CMIOObjectID;
using CMIOStreamID = CMIOObjectID;
using CMIOControlID = CMIOObjectID;

struct CMIOObjectPropertyAddress {
  CMIOObjectPropertySelector mSelector;
  CMIOObjectPropertyScope mScope;
  CMIOObjectPropertyElement mElement;
};

#pragma pack(pop)

static_assert(sizeof(CMIOObjectPropertyAddress) == 12);

enum : OSStatus {
  kCMIOHardwareNoError = 0,
  kCMIOHardwareNotStoppedError = 0x72756E20,            // 'run '
  kCMIOHardwareNotRunningError = 0x73746F70,            // 'stop'
  kCMIOHardwareUnspecifiedError = 0x77686174,           // 'what'
  kCMIOHardwareUnknownPropertyError = 0x77686F3F,       // 'who?'
  kCMIOHardwareBadPropertySizeError = 0x2173697A,       // '!siz'
  kCMIOHardwareIllegalOperationError = 0x6E6F7065,      // 'nope'
  kCMIOHardwareBadObjectError = 0x216F626A,             // '!obj'
  kCMIOHardwareBadDeviceError = 0x21646576,             // '!dev'
  kCMIOHardwareBadStreamError = 0x21737472,             // '!str'
  kCMIOHardwareUnsupportedOperationError = 0x756E6F70,  // 'unop'
  kCMIOHardwareSuspendedBySystemError = 0x64656E79,     // 'deny'
  kCMIODeviceUnsupportedFormatError = 0x21646174,       // '!dat'
  kCMIODevicePermissionsError = 0x21686F67,             // '!hog'
};

enum : CMIOObjectID {
  kCMIOObjectUnknown = 0,
  kCMIODeviceUnknown = kCMIOObjectUnknown,
  kCMIOStreamUnknown = kCMIOObjectUnknown,
  kCMIOObjectSystemObject = 1,
};

enum : CMIOClassID {
  kCMIOSystemObjectClassID = 0x61737973,  // 'asys'
  kCMIOObjectClassID = 0x616F626A,        // 'aobj'
  kCMIODeviceClassID = 0x61646576,        // 'adev'
  kCMIOStreamClassID = 0x61737472,        // 'astr'
  kCMIOPlugInClassID = 0x61706C67,        // 'aplg'
};

enum : CMIOObjectPropertyScope {
  kCMIOObjectPropertyScopeGlobal = 0x676C6F62,       // 'glob'
  kCMIODevicePropertyScopeInput = 0x696E7074,        // 'inpt'
  kCMIODevicePropertyScopeOutput = 0x6F757470,       // 'outp'
  kCMIODevicePropertyScopePlayThrough = 0x70747275,  // 'ptru'
};

enum : CMIOObjectPropertyElement {
  kCMIOObjectPropertyElementMain = 0,
  kCMIOObjectPropertyElementMaster = kCMIOObjectPropertyElementMain,
};
