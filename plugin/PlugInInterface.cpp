// The entry points of the plug-in's table. Each logs its call, finds the
// object behind the id in the object store and forwards to it.

#include "plugin/PlugInInterface.h"

#include <atomic>
#include <cstring>

#include "platform/corefoundation/CFString.h"
#include "platform/foundation/NSLog.h"
#include "plugin/Device.h"
#include "plugin/LogText.h"
#include "plugin/ObjectStore.h"
#include "plugin/PlugIn.h"
#include "plugin/Stream/Stream.h"

namespace {

HRESULT HardwarePlugIn_QueryInterface(void* self, REFIID uuid, LPVOID* interface);
ULONG HardwarePlugIn_AddRef(void* self);
ULONG HardwarePlugIn_Release(void* self);
OSStatus HardwarePlugIn_Initialize(CMIOHardwarePlugInRef self);
OSStatus HardwarePlugIn_InitializeWithObjectID(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
OSStatus HardwarePlugIn_Teardown(CMIOHardwarePlugInRef self);
void HardwarePlugIn_ObjectShow(CMIOHardwarePlugInRef self, CMIOObjectID objectID);
Boolean HardwarePlugIn_ObjectHasProperty(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                         const CMIOObjectPropertyAddress* address);
OSStatus HardwarePlugIn_ObjectIsPropertySettable(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                 const CMIOObjectPropertyAddress* address, Boolean* isSettable);
OSStatus HardwarePlugIn_ObjectGetPropertyDataSize(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                  const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                                  const void* qualifierData, UInt32* dataSize);
OSStatus HardwarePlugIn_ObjectGetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                              const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                              const void* qualifierData, UInt32 dataSize, UInt32* dataUsed, void* data);
OSStatus HardwarePlugIn_ObjectSetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                              const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                              const void* qualifierData, UInt32 dataSize, const void* data);
OSStatus HardwarePlugIn_DeviceSuspend(CMIOHardwarePlugInRef self, CMIODeviceID device);
OSStatus HardwarePlugIn_DeviceResume(CMIOHardwarePlugInRef self, CMIODeviceID device);
OSStatus HardwarePlugIn_DeviceStartStream(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
OSStatus HardwarePlugIn_DeviceStopStream(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID stream);
OSStatus HardwarePlugIn_DeviceProcessAVCCommand(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                                CMIODeviceAVCCommand* command);
OSStatus HardwarePlugIn_DeviceProcessRS422Command(CMIOHardwarePlugInRef self, CMIODeviceID device,
                                                  CMIODeviceRS422Command* command);
OSStatus HardwarePlugIn_StreamCopyBufferQueue(CMIOHardwarePlugInRef self, CMIOStreamID stream,
                                              CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                              void* queueAlteredRefCon, CMSimpleQueueRef* queue);
OSStatus HardwarePlugIn_StreamDeckPlay(CMIOHardwarePlugInRef self, CMIOStreamID stream);
OSStatus HardwarePlugIn_StreamDeckStop(CMIOHardwarePlugInRef self, CMIOStreamID stream);
OSStatus HardwarePlugIn_StreamDeckJog(CMIOHardwarePlugInRef self, CMIOStreamID stream, SInt32 speed);
OSStatus HardwarePlugIn_StreamDeckCueTo(CMIOHardwarePlugInRef self, CMIOStreamID stream, Float64 frameNumber,
                                        Boolean playOnCue);

// Filled by position, so each function must stand in the slot CoreMediaIO declares for it.
// Swapping two entries of the same signature, such as DeviceSuspend and DeviceResume, would still
// compile and then run the wrong one. The leading null fills the reserved COM slot.
CMIOHardwarePlugInInterface sInterface = {
    nullptr,
    HardwarePlugIn_QueryInterface,
    HardwarePlugIn_AddRef,
    HardwarePlugIn_Release,
    HardwarePlugIn_Initialize,
    HardwarePlugIn_InitializeWithObjectID,
    HardwarePlugIn_Teardown,
    HardwarePlugIn_ObjectShow,
    HardwarePlugIn_ObjectHasProperty,
    HardwarePlugIn_ObjectIsPropertySettable,
    HardwarePlugIn_ObjectGetPropertyDataSize,
    HardwarePlugIn_ObjectGetPropertyData,
    HardwarePlugIn_ObjectSetPropertyData,
    HardwarePlugIn_DeviceSuspend,
    HardwarePlugIn_DeviceResume,
    HardwarePlugIn_DeviceStartStream,
    HardwarePlugIn_DeviceStopStream,
    HardwarePlugIn_DeviceProcessAVCCommand,
    HardwarePlugIn_DeviceProcessRS422Command,
    HardwarePlugIn_StreamCopyBufferQueue,
    HardwarePlugIn_StreamDeckPlay,
    HardwarePlugIn_StreamDeckStop,
    HardwarePlugIn_StreamDeckJog,
    HardwarePlugIn_StreamDeckCueTo,
};
// A plug-in reference is a pointer to a pointer to the table, in COM style. The address of this
// variable is what the host holds, so it needs static lifetime.
CMIOHardwarePlugInInterface* sInterfacePtr = &sInterface;
// COM count; the host may move it from several threads. Nothing is freed at 0.
std::atomic<SInt32> sRefCount{0};

// Gives %p one pointer type, whichever handle type the entry received.
const void* selfOf(const void* self) { return self; }

void logEntry(const char* entry, const void* self) { NSLog("DrexVideo: %s self=%p", entry, selfOf(self)); }

// The object behind `objectID`, or null after the entry's "nil object" line.
std::shared_ptr<PropertyObject> objectFor(const char* entry, CMIOObjectID objectID) {
  auto object = ObjectStore::GetObjectWithId(objectID);
  // Only logs. The entries pick their own answer for null, since one returns a Boolean and the
  // others an OSStatus.
  if (!object) NSLog("DrexVideo: %s ERR nil object", entry);
  return object;
}

// The dynamic cast turns both an unknown id and the id of another kind of object, say the
// device's, into null, so a caller answers both with the same bad-object error.
std::shared_ptr<Stream> streamFor(const char* entry, CMIOObjectID objectID) {
  auto stream = std::dynamic_pointer_cast<Stream>(ObjectStore::GetObjectWithId(objectID));
  if (!stream) NSLog("DrexVideo: %s ERR nil object", entry);
  return stream;
}

// "Device(4) kCMIOObjectPropertyName" parts of the property lines.
struct Subject {
  // Owning references: the Subject has to live until NSLog returns, because the log call gets only
  // the bare pointers from get().
  cf::Ref<CFStringRef> className;
  cf::Ref<CFStringRef> selector;
};
// Takes references, so the entries check the object and the address for null before they call it.
Subject subjectOf(const PropertyObject& object, const CMIOObjectPropertyAddress& address) {
  return {plugin::text(object.className()), plugin::selectorName(address.mSelector)};
}

// COM lookup by UUID, with one accepted value, kCMIOHardwarePlugInInterfaceID. On success the
// caller holds PlugInRef and one count; a refused UUID leaves *interface null, and a null
// interface pointer is turned away before anything is written.
HRESULT HardwarePlugIn_QueryInterface(void* self, REFIID uuid, LPVOID* interface) {
  (void)self;
  NSLog("DrexVideo: %s ", "HardwarePlugIn_QueryInterface");
  if (!interface) {
    NSLog("DrexVideo: %s Received an empty interface", "HardwarePlugIn_QueryInterface");
    return E_POINTER;
  }
  *interface = nullptr;
  // The UUID arrives as raw bytes and is turned into text through a CFUUID object. The comparison
  // is between two strings, and the requested one serves again in the error line. The Create calls
  // return references that must be released, hence the adopting wrappers.
  auto requested = cf::adopt(CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, uuid));
  auto requestedText = cf::adopt(CFUUIDCreateString(kCFAllocatorDefault, requested.get()));
  auto interfaceText = cf::adopt(CFUUIDCreateString(kCFAllocatorDefault, kCMIOHardwarePlugInInterfaceID));
  if (CFEqual(requestedText.get(), interfaceText.get())) {
    // A successful QueryInterface hands out a counted reference, which the host gives back through
    // Release.
    sRefCount.fetch_add(1);
    *interface = PlugInRef();
    return S_OK;
  }
  NSLog("DrexVideo: %s ERR Queried for some weird UUID %@", "HardwarePlugIn_QueryInterface", requestedText.get());
  return E_NOINTERFACE;
}

ULONG HardwarePlugIn_AddRef(void*) {
  // fetch_add returns the value before the addition, so adding 1 gives this call's own result even
  // if another thread moves the count straight after. Starting from 0, the first call logs and
  // returns 1.
  const SInt32 count = sRefCount.fetch_add(1) + 1;
  NSLog("DrexVideo: %s sRefCount now = %d", "HardwarePlugIn_AddRef", count);
  return static_cast<ULONG>(count);
}

ULONG HardwarePlugIn_Release(void*) {
  // The same arithmetic downwards: a count of 2 logs and returns 1. At 0 the table and the
  // registered objects stay as they are, so a later QueryInterface still finds them.
  const SInt32 count = sRefCount.fetch_sub(1) - 1;
  NSLog("DrexVideo: %s sRefCount now = %d", "HardwarePlugIn_Release", count);
  return static_cast<ULONG>(count);
}

// Without an object id there is nothing to register the plug-in object under, so this entry always
// refuses. HardwarePlugIn_InitializeWithObjectID does the set-up.
OSStatus HardwarePlugIn_Initialize(CMIOHardwarePlugInRef self) {
  NSLog("DrexVideo: %s ERR self=%p", "HardwarePlugIn_Initialize", selfOf(self));
  return kCMIOHardwareUnspecifiedError;
}

// Builds the chain of plug-in, device and stream: registers the plug-in under the host's id,
// obtains ids for the other two, then publishes them. Every object is in the store before it is
// published, because the host may ask for its properties as soon as it knows the id. The first
// CoreMediaIO error ends the set-up and is returned as it came; what was registered until then
// stays registered.
OSStatus HardwarePlugIn_InitializeWithObjectID(CMIOHardwarePlugInRef self, CMIOObjectID objectID) {
  logEntry("HardwarePlugIn_InitializeWithObjectID", self);
  ObjectStore& store = ObjectStore::SharedObjectStore();
  auto plugIn = PlugIn::SharedPlugIn();
  plugIn->setObjectId(objectID);
  store.setObject(plugIn, objectID);

  auto device = std::make_shared<Device>();
  CMIOObjectID deviceId = 0;
  // The host allots the id, with the system object as owner; the Device made above gets it through
  // setObjectId afterwards.
  OSStatus status = CMIOObjectCreate(PlugInRef(), kCMIOObjectSystemObject, kCMIODeviceClassID, &deviceId);
  if (status != noErr) {
    NSLog("DrexVideo: CMIOObjectCreate Error %d", static_cast<int>(status));
    return status;
  }
  device->setObjectId(deviceId);
  // The link up to the plug-in can be set now; the link down to the stream has to wait until the
  // stream has an id.
  device->setPluginId(objectID);
  store.setObject(device, deviceId);

  auto stream = Stream::init();
  CMIOObjectID streamId = 0;
  // The device is the stream's owner here, so deviceId must already be valid. This fixes the order
  // of the two creations.
  status = CMIOObjectCreate(PlugInRef(), deviceId, kCMIOStreamClassID, &streamId);
  if (status != noErr) {
    NSLog("DrexVideo: CMIOObjectCreate Error %d", static_cast<int>(status));
    return status;
  }
  stream->setObjectId(streamId);
  store.setObject(stream, streamId);
  // Set after the registration, so the id the device names already has an object behind it in the
  // store.
  device->setStreamId(streamId);

  // Published from the top down: first the device under the system object, then the stream under
  // the device. The counts 1 and 0 mean one new object and no dead one, which is why the last
  // pointer can be null.
  status = CMIOObjectsPublishedAndDied(PlugInRef(), kCMIOObjectSystemObject, 1, &deviceId, 0, nullptr);
  if (status != noErr) {
    NSLog("DrexVideo: CMIOObjectsPublishedAndDied plugin/device Error %d", static_cast<int>(status));
    return status;
  }
  status = CMIOObjectsPublishedAndDied(PlugInRef(), deviceId, 1, &streamId, 0, nullptr);
  if (status != noErr) {
    NSLog("DrexVideo: CMIOObjectsPublishedAndDied device/stream Error %d", static_cast<int>(status));
    return status;
  }
  return kCMIOHardwareNoError;
}

// PlugIn::teardown has an empty body, so this logs and reports success while the store keeps its
// objects.
OSStatus HardwarePlugIn_Teardown(CMIOHardwarePlugInRef self) {
  logEntry("HardwarePlugIn_Teardown", self);
  PlugIn::SharedPlugIn()->teardown();
  return kCMIOHardwareNoError;
}

void HardwarePlugIn_ObjectShow(CMIOHardwarePlugInRef self, CMIOObjectID) {
  logEntry("HardwarePlugIn_ObjectShow", self);
}

Boolean HardwarePlugIn_ObjectHasProperty(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                         const CMIOObjectPropertyAddress* address) {
  constexpr const char* entry = "HardwarePlugIn_ObjectHasProperty";
  auto object = objectFor(entry, objectID);
  // A Boolean leaves no room for an error code, so an unknown id and a null address both read as
  // "no such property".
  if (!object || !address) return false;
  const bool answer = object->hasPropertyWithAddress(*address);
  const Subject subject = subjectOf(*object, *address);
  NSLog("DrexVideo: %s %@(%d) %@ self=%p hasProperty=%d", entry, subject.className.get(), static_cast<int>(objectID),
        subject.selector.get(), selfOf(self), answer ? 1 : 0);
  return answer;
}

OSStatus HardwarePlugIn_ObjectIsPropertySettable(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                 const CMIOObjectPropertyAddress* address, Boolean* isSettable) {
  constexpr const char* entry = "HardwarePlugIn_ObjectIsPropertySettable";
  auto object = objectFor(entry, objectID);
  if (!object) return kCMIOHardwareBadObjectError;
  // Checked after the object, so an unknown id gives the bad-object error even when a pointer is
  // null too. On either error *isSettable is left untouched.
  if (!address || !isSettable) return kCMIOHardwareIllegalOperationError;
  const bool settable = object->isPropertySettableWithAddress(*address);
  *isSettable = settable;
  const Subject subject = subjectOf(*object, *address);
  NSLog("DrexVideo: %s %@(%d) %@ self=%p settable=%d", entry, subject.className.get(), static_cast<int>(objectID),
        subject.selector.get(), selfOf(self), settable ? 1 : 0);
  return kCMIOHardwareNoError;
}

// Passes on whatever size the object names and reports success even for a selector the object does
// not know. The plug-in object, for example, gives 0 for anything but its name, and the host still
// sees kCMIOHardwareNoError.
OSStatus HardwarePlugIn_ObjectGetPropertyDataSize(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                                  const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                                  const void* qualifierData, UInt32* dataSize) {
  constexpr const char* entry = "HardwarePlugIn_ObjectGetPropertyDataSize";
  auto object = objectFor(entry, objectID);
  if (!object) return kCMIOHardwareBadObjectError;
  if (!address || !dataSize) return kCMIOHardwareIllegalOperationError;
  *dataSize = object->getPropertyDataSizeWithAddress(*address, qualifierDataSize, qualifierData);
  const Subject subject = subjectOf(*object, *address);
  NSLog("DrexVideo: %s %@(%d) %@ self=%p size=%d", entry, subject.className.get(), static_cast<int>(objectID),
        subject.selector.get(), selfOf(self), static_cast<int>(*dataSize));
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_ObjectGetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                              const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                              const void* qualifierData, UInt32 dataSize, UInt32* dataUsed,
                                              void* data) {
  constexpr const char* entry = "HardwarePlugIn_ObjectGetPropertyData";
  auto object = objectFor(entry, objectID);
  if (!object) return kCMIOHardwareBadObjectError;
  // Null data is accepted only together with a dataSize of 0. dataUsed is required because the
  // choice of log line below reads it.
  if (!address || !dataUsed || (!data && dataSize > 0)) return kCMIOHardwareIllegalOperationError;
  // The status is held back until the log line is out and then returned unchanged, so logging
  // never alters the result.
  const OSStatus status =
      object->getPropertyDataWithAddress(*address, qualifierDataSize, qualifierData, dataSize, dataUsed, data);
  const Subject subject = subjectOf(*object, *address);
  // Only what the object wrote is read back for the log.
  if (*dataUsed >= sizeof(CFTypeRef) && ObjectStore::IsBridgedTypeForSelector(address->mSelector)) {
    CFTypeRef value = nullptr;
    // Copied out bytewise because the host's buffer need not be aligned for a pointer. The
    // reference is only borrowed for the log line: nothing is retained or released here.
    std::memcpy(&value, data, sizeof value);
    NSLog("DrexVideo: %s %@(%d) %@ self=%p data(id)=%@", entry, subject.className.get(), static_cast<int>(objectID),
          subject.selector.get(), selfOf(self), value);
  } else if (*dataUsed >= sizeof(SInt32)) {
    // Shows the first four bytes only, also for longer values. A list of two ids logs just the
    // first, and a Float64 of 30.0 (0x403E000000000000) logs its low half, 0, on a little-endian
    // machine.
    SInt32 value = 0;
    std::memcpy(&value, data, sizeof value);
    NSLog("DrexVideo: %s %@(%d) %@ self=%p data(int)=%d", entry, subject.className.get(), static_cast<int>(objectID),
          subject.selector.get(), selfOf(self), static_cast<int>(value));
  } else {
    // Fewer than four bytes, possibly none, cannot fill an integer, so the count is logged instead
    // of a value.
    NSLog("DrexVideo: %s %@(%d) %@ self=%p dataUsed=%u", entry, subject.className.get(), static_cast<int>(objectID),
          subject.selector.get(), selfOf(self), static_cast<unsigned>(*dataUsed));
  }
  return status;
}

OSStatus HardwarePlugIn_ObjectSetPropertyData(CMIOHardwarePlugInRef self, CMIOObjectID objectID,
                                              const CMIOObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                              const void* qualifierData, UInt32 dataSize, const void* data) {
  constexpr const char* entry = "HardwarePlugIn_ObjectSetPropertyData";
  auto object = objectFor(entry, objectID);
  if (!object) return kCMIOHardwareBadObjectError;
  if (!address || (!data && dataSize > 0)) return kCMIOHardwareIllegalOperationError;
  // For the log only, and 0 when fewer than four bytes came in, so a logged 0 can also mean a
  // short or absent value. The object still receives the caller's own buffer and size.
  SInt32 value = 0;
  if (data && dataSize >= sizeof value) std::memcpy(&value, data, sizeof value);
  const Subject subject = subjectOf(*object, *address);
  NSLog("DrexVideo: %s %@(%d) %@ self=%p data(int)=%d", entry, subject.className.get(), static_cast<int>(objectID),
        subject.selector.get(), selfOf(self), static_cast<int>(value));
  // The log line is already out at this point, and the object's status goes straight back to the
  // host. Success need not mean a change: the plug-in object accepts any write and drops it.
  return object->setPropertyDataWithAddress(*address, qualifierDataSize, qualifierData, dataSize, data);
}

// Changes no state and does not look the device up, so an unknown device id gets success as well.
OSStatus HardwarePlugIn_DeviceSuspend(CMIOHardwarePlugInRef self, CMIODeviceID) {
  logEntry("HardwarePlugIn_DeviceSuspend", self);
  return kCMIOHardwareNoError;
}

// Has nothing to undo, since suspending left everything as it was.
OSStatus HardwarePlugIn_DeviceResume(CMIOHardwarePlugInRef self, CMIODeviceID) {
  logEntry("HardwarePlugIn_DeviceResume", self);
  return kCMIOHardwareNoError;
}

// The device id is only logged. The stream id alone selects the object, so the stream starts
// whichever device id comes with it.
OSStatus HardwarePlugIn_DeviceStartStream(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID streamID) {
  constexpr const char* entry = "HardwarePlugIn_DeviceStartStream";
  NSLog("DrexVideo: %s self=%p device=%d stream=%d", entry, selfOf(self), static_cast<int>(device),
        static_cast<int>(streamID));
  auto stream = streamFor(entry, streamID);
  if (!stream) return kCMIOHardwareBadObjectError;
  // The network service comes first and serving second; HardwarePlugIn_DeviceStopStream takes them
  // down in the opposite order. Once the stream is found this entry reports success, with no
  // result taken from either call.
  stream->startNetworkService();
  stream->startServingFrames();
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_DeviceStopStream(CMIOHardwarePlugInRef self, CMIODeviceID device, CMIOStreamID streamID) {
  constexpr const char* entry = "HardwarePlugIn_DeviceStopStream";
  NSLog("DrexVideo: %s self=%p device=%d stream=%d", entry, selfOf(self), static_cast<int>(device),
        static_cast<int>(streamID));
  auto stream = streamFor(entry, streamID);
  if (!stream) return kCMIOHardwareBadObjectError;
  // Reverses the start: serving is told to stop before the service it was started after.
  stream->stopServingFrames();
  stream->stopNetworkService();
  return kCMIOHardwareNoError;
}

// The command structure is neither read nor written; success says only that the call arrived. The
// RS-422 entry below behaves the same way.
OSStatus HardwarePlugIn_DeviceProcessAVCCommand(CMIOHardwarePlugInRef self, CMIODeviceID, CMIODeviceAVCCommand*) {
  logEntry("HardwarePlugIn_DeviceProcessAVCCommand", self);
  return kCMIOHardwareNoError;
}

OSStatus HardwarePlugIn_DeviceProcessRS422Command(CMIOHardwarePlugInRef self, CMIODeviceID, CMIODeviceRS422Command*) {
  logEntry("HardwarePlugIn_DeviceProcessRS422Command", self);
  return kCMIOHardwareNoError;
}

// Hands the host the stream's buffer queue and passes the host's callback and its context on to
// the stream. The callback is not called from this function itself.
OSStatus HardwarePlugIn_StreamCopyBufferQueue(CMIOHardwarePlugInRef self, CMIOStreamID streamID,
                                              CMIODeviceStreamQueueAlteredProc queueAlteredProc,
                                              void* queueAlteredRefCon, CMSimpleQueueRef* queue) {
  constexpr const char* entry = "HardwarePlugIn_StreamCopyBufferQueue";
  auto stream = streamFor(entry, streamID);
  if (!stream) return kCMIOHardwareBadObjectError;
  if (!queue) return kCMIOHardwareIllegalOperationError;
  *queue = stream->copyBufferQueueWithAlteredProc(queueAlteredProc, queueAlteredRefCon);
  // Logged ahead of the null test, so a failed attempt leaves a line too, with a null queue. A
  // CMSimpleQueue is a CoreFoundation object, which is why %@ can print it.
  NSLog("DrexVideo: %s %@ (id=%d) self=%p queue=%@", entry, plugin::text(stream->className()).get(),
        static_cast<int>(streamID), selfOf(self), static_cast<CFTypeRef>(*queue));
  // A null queue becomes an error, so success always comes with a queue to read from.
  return *queue ? kCMIOHardwareNoError : kCMIOHardwareUnspecifiedError;
}

// The four deck entries refuse every request. None of them looks the stream up, so a bad stream id
// gets the illegal-operation error here, not the bad-object one.
OSStatus HardwarePlugIn_StreamDeckPlay(CMIOHardwarePlugInRef self, CMIOStreamID) {
  logEntry("HardwarePlugIn_StreamDeckPlay", self);
  return kCMIOHardwareIllegalOperationError;
}

OSStatus HardwarePlugIn_StreamDeckStop(CMIOHardwarePlugInRef self, CMIOStreamID) {
  logEntry("HardwarePlugIn_StreamDeckStop", self);
  return kCMIOHardwareIllegalOperationError;
}

OSStatus HardwarePlugIn_StreamDeckJog(CMIOHardwarePlugInRef self, CMIOStreamID, SInt32) {
  logEntry("HardwarePlugIn_StreamDeckJog", self);
  return kCMIOHardwareIllegalOperationError;
}

// The frame number and the play-on-cue flag are not read, as the refusal does not depend on them.
OSStatus HardwarePlugIn_StreamDeckCueTo(CMIOHardwarePlugInRef self, CMIOStreamID, Float64, Boolean) {
  logEntry("HardwarePlugIn_StreamDeckCueTo", self);
  return kCMIOHardwareIllegalOperationError;
}

}  // namespace

// Gives the same address on every call. QueryInterface, PlugInMain and the create and publish
// calls all use it, so the host sees one and the same plug-in throughout.
CMIOHardwarePlugInRef PlugInRef() { return &sInterfacePtr; }

// A snapshot: another thread may change the count right after the load.
SInt32 PlugInRefCount() { return sRefCount.load(); }

// The CFPlugIn factory function, with C linkage because such factories are found by their plain
// name. It returns the reference for the CoreMediaIO hardware plug-in type and null for any other.
// The null test has to come first, since CFEqual does not accept null. The count is not touched
// here; only QueryInterface, AddRef and Release move it.
extern "C" void* PlugInMain(CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
  NSLog("DrexVideo: %s ", "PlugInMain");
  if (requestedTypeUUID && CFEqual(requestedTypeUUID, kCMIOHardwarePlugInTypeID)) return PlugInRef();
  return nullptr;
}
