#pragma once
// The plug-in's one camera device, "Camera (Velmo Room Device)", with its one
// stream. Two properties are settable (device master, exclude-non-DAL
// access); they are stored and read back only.

#include <atomic>

#include "plugin/PropertyObject.h"

class Device final : public PropertyObject {
 public:
  const char* className() const override { return "Device"; }
  bool hasPropertyWithAddress(CMIOObjectPropertyAddress address) override;
  bool isPropertySettableWithAddress(CMIOObjectPropertyAddress address) override;
  UInt32 getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                        const void* qualifierData) override;
  OSStatus getPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, UInt32* dataUsed,
                                      void* data) override;
  OSStatus setPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, const void* data) override;

  bool excludeNonDALAccess() const { return excludeNonDALAccess_.load(); }
  void setExcludeNonDALAccess(bool value) { excludeNonDALAccess_.store(value); }
  CMIOObjectID pluginId() const { return pluginId_.load(); }
  void setPluginId(CMIOObjectID id) { pluginId_.store(id); }
  CMIOObjectID streamId() const { return streamId_.load(); }
  void setStreamId(CMIOObjectID id) { streamId_.store(id); }
  SInt32 masterPid() const { return masterPid_.load(); }
  void setMasterPid(SInt32 pid) { masterPid_.store(pid); }

 private:
  // Whole values written and read from any host thread.
  std::atomic<bool> excludeNonDALAccess_{false};
  std::atomic<CMIOObjectID> pluginId_{0};
  std::atomic<CMIOObjectID> streamId_{0};
  std::atomic<SInt32> masterPid_{0};
};
