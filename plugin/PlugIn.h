#pragma once
// The plug-in's own object: it answers its name and nothing else.

#include <memory>

#include "plugin/PropertyObject.h"

class PlugIn final : public PropertyObject {
 public:
  // The one plug-in object, made on first use (thread-safe), kept for the
  // life of the process.
  static std::shared_ptr<PlugIn> SharedPlugIn();

  void initialize() {}
  void teardown() {}

  const char* className() const override { return "PlugIn"; }
  bool hasPropertyWithAddress(CMIOObjectPropertyAddress address) override;
  bool isPropertySettableWithAddress(CMIOObjectPropertyAddress address) override;
  UInt32 getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                        const void* qualifierData) override;
  OSStatus getPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, UInt32* dataUsed,
                                      void* data) override;
  OSStatus setPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32 qualifierDataSize,
                                      const void* qualifierData, UInt32 dataSize, const void* data) override;
};
