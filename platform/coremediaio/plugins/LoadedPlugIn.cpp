/*
 * Wraps one hardware plug-in: calls go out through its function table, and the objects it creates
 * are recorded in objects_. An object enters unpublished through objectCreate(), shows up in
 * devices() or streams() once objectsPublishedAndDied() publishes it, and leaves when reported
 * dead. Starting, stopping and teardown go through the control thread, while property reads run on
 * the caller's. lock_ guards objects_ and running_ and is not held during calls into the plug-in.
 */
#include "platform/coremediaio/plugins/LoadedPlugIn.h"

#include <atomic>
#include <cstring>

#include "platform/coremediaio/CMIOHardwareProperties.h"

namespace cmio {

LoadedPlugIn::LoadedPlugIn(std::string bundlePath, std::string bundleIdentifier, CMIOHardwarePlugInRef plugIn,
                           RunLoopThread& control, std::atomic<CMIOObjectID>& ids)
    : bundlePath_(std::move(bundlePath)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      plugIn_(plugIn),
      control_(control),
      ids_(ids) {
  PlugInHost::attach(plugIn_, this);
}

LoadedPlugIn::~LoadedPlugIn() {
  std::map<CMIOObjectID, CMIOObjectID> running;
  {
    // Copied because stopStream() takes lock_ itself and erases from running_, which would break a
    // loop over the map.
    velmo::MutexLock guard(lock_);
    running = running_;
  }
  for (const auto& [stream, device] : running) stopStream(device, stream);
  control_.perform([this] { table().Teardown(plugIn_); });
  table().Release(plugIn_);
  // Comes last, so the plug-in stays attached to this object while it is stopped, torn down and
  // released.
  PlugInHost::detach(plugIn_, this);
}

OSStatus LoadedPlugIn::initialize() {
  // When Initialize succeeds, no ID is drawn and no plug-in object recorded; when it is missing or
  // fails, the variant with an object ID is tried.
  if (table().Initialize && table().Initialize(plugIn_) == kCMIOHardwareNoError) return kCMIOHardwareNoError;
  plugInObjectId_ = ids_.fetch_add(1);
  {
    velmo::MutexLock guard(lock_);
    // Recorded before the call below, because objectCreate() refuses an owner it does not know,
    // and the plug-in may create objects while initializing.
    objects_[plugInObjectId_] = {plugInObjectId_, kCMIOPlugInClassID, kCMIOObjectSystemObject, true};
  }
  if (!table().InitializeWithObjectID) return kCMIOHardwareUnsupportedOperationError;
  return table().InitializeWithObjectID(plugIn_, plugInObjectId_);
}

std::vector<CMIOObjectID> LoadedPlugIn::devices() const {
  velmo::MutexLock guard(lock_);
  std::vector<CMIOObjectID> found;
  for (const auto& [id, object] : objects_) {
    if (object.published && object.classID == kCMIODeviceClassID && object.owner == kCMIOObjectSystemObject) {
      found.push_back(id);
    }
  }
  return found;
}

std::vector<CMIOObjectID> LoadedPlugIn::streams(CMIOObjectID device) const {
  velmo::MutexLock guard(lock_);
  std::vector<CMIOObjectID> found;
  for (const auto& [id, object] : objects_) {
    if (object.published && object.classID == kCMIOStreamClassID && object.owner == device) found.push_back(id);
  }
  return found;
}

std::optional<PlugInObject> LoadedPlugIn::object(CMIOObjectID id) const {
  velmo::MutexLock guard(lock_);
  auto found = objects_.find(id);
  if (found == objects_.end()) return std::nullopt;
  return found->second;
}

bool LoadedPlugIn::hasProperty(CMIOObjectID id, const CMIOObjectPropertyAddress& address) const {
  return table().ObjectHasProperty(plugIn_, id, &address);
}

OSStatus LoadedPlugIn::getPropertyData(CMIOObjectID id, const CMIOObjectPropertyAddress& address, UInt32 dataSize,
                                       UInt32* dataUsed, void* data) const {
  return table().ObjectGetPropertyData(plugIn_, id, &address, 0, nullptr, dataSize, dataUsed, data);
}

std::optional<std::string> LoadedPlugIn::stringProperty(CMIOObjectID id, CMIOObjectPropertySelector selector) const {
  const CMIOObjectPropertyAddress address{selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
  if (!hasProperty(id, address)) return std::nullopt;
  CFTypeRef value = nullptr;
  UInt32 used = 0;
  if (getPropertyData(id, address, sizeof value, &used, &value) != kCMIOHardwareNoError || used != sizeof value) {
    return std::nullopt;
  }
  // Adopted before the type check, so that a value that is not a string is released too.
  auto owned = cf::adopt(value);
  if (!owned || CFGetTypeID(owned.get()) != CFStringGetTypeID()) return std::nullopt;
  return cf::toStdString(static_cast<CFStringRef>(owned.get()));
}

OSStatus LoadedPlugIn::copyBufferQueue(CMIOObjectID stream, CMIODeviceStreamQueueAlteredProc alteredProc, void* refCon,
                                       CMSimpleQueueRef* queue) const {
  return table().StreamCopyBufferQueue(plugIn_, stream, alteredProc, refCon, queue);
}

OSStatus LoadedPlugIn::startStream(CMIOObjectID device, CMIOObjectID stream) {
  OSStatus status = kCMIOHardwareUnspecifiedError;
  // The lambda writes the local status by reference, so perform() must not return before the call
  // has run.
  control_.perform([&] { status = table().DeviceStartStream(plugIn_, device, stream); });
  if (status == kCMIOHardwareNoError) {
    velmo::MutexLock guard(lock_);
    running_[stream] = device;
  }
  return status;
}

OSStatus LoadedPlugIn::stopStream(CMIOObjectID device, CMIOObjectID stream) {
  OSStatus status = kCMIOHardwareUnspecifiedError;
  control_.perform([&] { status = table().DeviceStopStream(plugIn_, device, stream); });
  // Forgotten whatever the plug-in answered, so the destructor does not stop the stream again.
  velmo::MutexLock guard(lock_);
  running_.erase(stream);
  return status;
}

OSStatus LoadedPlugIn::objectCreate(CMIOObjectID owningObjectID, CMIOClassID classID, CMIOObjectID* objectID) {
  velmo::MutexLock guard(lock_);
  if (owningObjectID != kCMIOObjectSystemObject && !objects_.count(owningObjectID)) return kCMIOHardwareBadObjectError;
  // fetch_add returns the old value: with the counter at 40, this object becomes 40 and the next
  // one 41.
  const CMIOObjectID id = ids_.fetch_add(1);
  objects_[id] = {id, classID, owningObjectID, false};
  *objectID = id;
  return kCMIOHardwareNoError;
}

OSStatus LoadedPlugIn::objectsPublishedAndDied(CMIOObjectID owningObjectID, const std::vector<CMIOObjectID>& published,
                                               const std::vector<CMIOObjectID>& dead) {
  velmo::MutexLock guard(lock_);
  // All are checked before one is changed: if 41 belongs to this owner and 42 does not, the call
  // fails and 41 stays unpublished.
  for (CMIOObjectID id : published) {
    auto found = objects_.find(id);
    if (found == objects_.end() || found->second.owner != owningObjectID) return kCMIOHardwareBadObjectError;
  }
  for (CMIOObjectID id : published) objects_[id].published = true;
  // Runs after publishing, so an ID in both lists ends up gone.
  for (CMIOObjectID id : dead) objects_.erase(id);
  return kCMIOHardwareNoError;
}

// Only tells whether the object is known; the changed addresses are not used.
OSStatus LoadedPlugIn::objectPropertiesChanged(CMIOObjectID objectID, const std::vector<CMIOObjectPropertyAddress>&) {
  velmo::MutexLock guard(lock_);
  return objects_.count(objectID) ? kCMIOHardwareNoError : kCMIOHardwareBadObjectError;
}

}  // namespace cmio
