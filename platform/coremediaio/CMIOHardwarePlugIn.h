#pragma once
// The legacy camera plug-in interface: the COM-style base, the 24-slot
// function table a plug-in hands its host, and the calls a plug-in makes to
// tell the host about the objects it creates. The host side of those calls is
// whatever PlugInHost is attached to the plug-in's reference (the loader).

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFUUID.h"
#include "platform/coremedia/CMSimpleQueue.h"
#include "platform/coremediaio/CMIOHardwareObject.h"

// COM base types, as on the home platform (ULONG is 32-bit there).
using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80000001u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x80000002u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80000003u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80000005u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80000008u);

// Constant UUIDs (never released).
CFUUIDRef kCMIOHardwarePlugInTypeIDRef();
CFUUIDRef kCMIOHardwarePlugInInterfaceIDRef();
CFUUIDRef IUnknownUUIDRef();
#define kCMIOHardwarePlugInTypeID kCMIOHardwarePlugInTypeIDRef()
#define kCMIOHardwarePlugInInterfaceID kCMIOHardwarePlugInInterfaceIDRef()
#define IUnknownUUID IUnknownUUIDRef()

// Factory named in a plug-in bundle's Info.plist.
using CFPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

#pragma pack(push, 4)

struct CMIODeviceAVCCommand {
  UInt8* mCommand;
  UInt32 mCommandLength;
  UInt8* mResponse;
  UInt32 mResponseLength;
  UInt32 mResponseUsed;
};
using CMIODeviceRS422Command = CMIODeviceAVCCommand;

struct CMIODeviceStreamConfiguration {
  UInt32 mNumberStreams;
  UInt32 mNumberChannels[1];  // one entry per stream
};

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

struct CMIOHardwarePlugInInterface;
using CMIOHardwarePlugInRef = CMIOHardwarePlugInInterface**;

// For an input stream: called after each insertion, `token` is the element.
using CMIODeviceStreamQueueAlteredProc = void (*)(CMIOStreamID streamID, void* token, void* refCon);

struct CMIOHardwarePlugInInterface {
  void* _reserved;
  HRESULT (*QueryInterface)(void* self, REFIID uuid, LPVOID* interface);
  ULONG (*AddRef)(void* self);
  ULONG (*Release)(void* self);
  OSStatus (*Initialize)(CMIOHardwarePlugInRef self);
  OSStatus (*InitializeWithObjectID)(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
  OSStatus (*Teardown)(CMIOHardwarePlugInRef self);
  void (*ObjectShow)(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
  Boolean (*ObjectHasProperty)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                               const CMIOObjectPropertyAddress* address);
  OSStatus (*ObjectIsPropertySettable)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                       const CMIOObjectPropertyAddress* address, Boolean* isSettable);
  OSStatus (*ObjectGetPropertyDataSize)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                        const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                        const void* qualifierData, UInt32* dataSize);
  OSStatus (*ObjectGetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                    const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                    const void* qualifierData, UInt32 dataSize, UInt32* dataUsed, void* data);
  OSStatus (*ObjectSetPropertyData)(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                    const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                    const void* qualifierData, UInt32 dataSize, const void* data);
  OSStatus (*DeviceSuspend)(CMIOHardwarePlugInRef self, CMIODeviceID device);
  OSStatus (*DeviceResume)(CMIOHardwarePlugInRef self, CMIODeviceID device);
  OSStatus (*DeviceStartStream)(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
  OSStatus (*DeviceStopStream)(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
  OSStatus (*DeviceProcessAVCCommand)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                      CMIODeviceAVCCommand* ioAVCCommand);
  OSStatus (*DeviceProcessRS422Command)(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                        CMIODeviceRS422Command* ioRS422Command);
  OSStatus (*StreamCopyBufferQueue)(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                    CMIODeviceStreamQueueAlteredProc queueAlteredProc, void* queueAlteredRefCon,
                                    CMSimpleQueueRef* queue);
  OSStatus (*StreamDeckPlay)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
  OSStatus (*StreamDeckStop)(CMIOHardwarePlugInRef self, CMIOStreamID stream);
  OSStatus (*StreamDeckJog)(CMIOHardwarePlugInRef self, CMIOStreamID stream, SInt32 speed);
  OSStatus (*StreamDeckCueTo)(CMIOHardwarePlugInRef self, CMIOStreamID stream, Float64 frameNumber, Boolean playOnCue);
};

#pragma pack(pop)

static_assert(sizeof(CMIOHardwarePlugInInterface) == 24 * 8);
static_assert(sizeof(CMIODeviceAVCCommand) == 28);
static_assert(sizeof(AudioValueRange) == 16);

// Transport types a device reports.
inline constexpr UInt32 kIOAudioDeviceTransportTypeBuiltIn = 0x626C746E;  // 'bltn'
inline constexpr UInt32 kIOAudioDeviceTransportTypeVirtual = 0x76697274;  // 'virt'

// A new object of `classID` owned by `owningObjectID`; its id in *objectID.
// These three return kCMIOHardwareIllegalOperationError when no host is
// attached to the plug-in or a pointer they need is null, and otherwise what
// the host answers (kCMIOHardwareBadObjectError for an owner it does not know).
OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owningObjectID, CMIOClassID classID,
                          CMIOObjectID* objectID);
OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owningObjectID,
                                     UInt32 numberPublishedCMIOObjects, const CMIOObjectID publishedCMIOObjects[],
                                     UInt32 numberDeadCMIOObjects, const CMIOObjectID deadCMIOObjects[]);
OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID objectID, UInt32 numberAddresses,
                                     const CMIOObjectPropertyAddress addresses[]);
