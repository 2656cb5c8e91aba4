#pragma once
// One plug-in bundle loaded into this process: its interface, the objects it
// created and published, and the calls a camera-using process makes on them.
// Property calls go straight to the table from any thread; stream starts and
// stops go through the loader's run-loop thread.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "platform/corefoundation/CFString.h"
#include "platform/coremediaio/CMIOHardwarePlugIn.h"
#include "platform/coremediaio/PlugInHost.h"
#include "platform/coremediaio/plugins/RunLoopThread.h"

namespace cmio {

struct PlugInObject {
  CMIOObjectID id = 0;
  CMIOClassID classID = 0;
  CMIOObjectID owner = 0;
  bool published = false;
};

class LoadedPlugIn final : public PlugInHost {
 public:
  // `plugIn` is the reference the factory answered, already queried (one
  // COM reference, given back at the end).
  // `ids` hands out the object ids of the loader's camera system.
  LoadedPlugIn(std::string bundlePath, std::string bundleIdentifier, CMIOHardwarePlugInRef plugIn,
               RunLoopThread& control, std::atomic<CMIOObjectID>& ids);
  // Stops the streams this process started, tears the plug-in down and gives
  // back its reference. The library stays loaded: its timers and delayed
  // work may still be queued in the process's frameworks.
  ~LoadedPlugIn() override;

  // Initialize, and when the plug-in refuses it, InitializeWithObjectID
  // with the id assigned here. Its status.
  OSStatus initialize();

  const std::string& bundlePath() const { return bundlePath_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  CMIOObjectID plugInObjectId() const { return plugInObjectId_; }
  CMIOHardwarePlugInRef plugInRef() const { return plugIn_; }

  // Published devices (owned by the system object) and their streams.
  std::vector<CMIOObjectID> devices() const;
  std::vector<CMIOObjectID> streams(CMIOObjectID device) const;
  std::optional<PlugInObject> object(CMIOObjectID id) const;

  // The table's property calls.
  bool hasProperty(CMIOObjectID id, const CMIOObjectPropertyAddress& address) const;
  OSStatus getPropertyData(CMIOObjectID id, const CMIOObjectPropertyAddress& address, UInt32 dataSize, UInt32* dataUsed,
                           void* data) const;
  // A text-valued property (name, manufacturer, ...); nothing when absent.
  std::optional<std::string> stringProperty(CMIOObjectID id, CMIOObjectPropertySelector selector) const;

  // The stream's buffer queue (the caller owns the reference).
  OSStatus copyBufferQueue(CMIOObjectID stream, CMIODeviceStreamQueueAlteredProc alteredProc, void* refCon,
                           CMSimpleQueueRef* queue) const;
  OSStatus startStream(CMIOObjectID device, CMIOObjectID stream);
  OSStatus stopStream(CMIOObjectID device, CMIOObjectID stream);

  // PlugInHost: what the plug-in asks of the camera system.
  OSStatus objectCreate(CMIOObjectID owningObjectID, CMIOClassID classID, CMIOObjectID* objectID) override;
  OSStatus objectsPublishedAndDied(CMIOObjectID owningObjectID, const std::vector<CMIOObjectID>& published,
                                   const std::vector<CMIOObjectID>& dead) override;
  OSStatus objectPropertiesChanged(CMIOObjectID objectID,
                                   const std::vector<CMIOObjectPropertyAddress>& addresses) override;

 private:
  CMIOHardwarePlugInInterface& table() const { return **plugIn_; }

  const std::string bundlePath_;
  const std::string bundleIdentifier_;
  CMIOHardwarePlugInRef const plugIn_;
  RunLoopThread& control_;
  std::atomic<CMIOObjectID>& ids_;
  CMIOObjectID plugInObjectId_ = 0;  // set by initialize, before any other call

  mutable velmo::Mutex lock_;  // the plug-in's calls and the process's threads
  std::map<CMIOObjectID, PlugInObject> objects_ GUARDED_BY(lock_);
  std::map<CMIOObjectID, CMIOObjectID> running_ GUARDED_BY(lock_);  // stream -> device, started by this process
};

}  // namespace cmio
