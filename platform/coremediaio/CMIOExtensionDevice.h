#pragma once
// A camera device, as the framework knows it. A framework object, shared
// (std::shared_ptr); it holds its streams, and its source is borrowed: the
// source owns the device and outlives it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFUUID.h"
#include "platform/coremediaio/CMIOExtensionDeviceSource.h"
#include "platform/coremediaio/CMIOExtensionStream.h"
#include "platform/coremediaio/ChildList.h"
#include "platform/foundation/NSError.h"

class CMIOExtensionDevice {
 public:
  // The identifier is retained.
  CMIOExtensionDevice(std::string localizedName, CFUUIDRef deviceID, std::optional<std::string> legacyDeviceID,
                      CMIOExtensionDeviceSource& source);

  const std::string& localizedName() const { return localizedName_; }
  // Borrowed; lives as long as the device.
  CFUUIDRef deviceID() const { return deviceID_.get(); }
  const std::optional<std::string>& legacyDeviceID() const { return legacyDeviceID_; }
  CMIOExtensionDeviceSource* source() const { return source_; }

  // False, with the reason, for a missing stream or one that was already
  // added to this or another device.
  bool addStream(const std::shared_ptr<CMIOExtensionStream>& stream, NSError* error) {
    return streams_.add(stream, error);
  }
  std::vector<std::shared_ptr<CMIOExtensionStream>> streams() const { return streams_.all(); }

 private:
  friend class cmio::ChildList<CMIOExtensionDevice>;

  const std::string localizedName_;
  const cf::Ref<CFUUIDRef> deviceID_;
  const std::optional<std::string> legacyDeviceID_;
  CMIOExtensionDeviceSource* const source_;

  std::atomic<bool> added_{false};  // set by the provider it is added to
  cmio::ChildList<CMIOExtensionStream> streams_{"stream", "device"};
};
