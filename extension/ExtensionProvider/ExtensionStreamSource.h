#pragma once
// The camera's only video stream: reports its one format and properties and
// turns the framework's start and stop into the start and stop of the link
// and of the frame pump.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/corefoundation/CFUUID.h"
#include "platform/coremediaio/CMIOExtensionDevice.h"
#include "platform/coremediaio/CMIOExtensionStream.h"
#include "platform/coremediaio/CMIOExtensionStreamFormat.h"
#include "platform/coremediaio/CMIOExtensionStreamSource.h"

class NetworkLayer;

class ExtensionStreamSource final : public CMIOExtensionStreamSource {
 public:
  ExtensionStreamSource(const std::string& localizedName, CFUUIDRef streamID,
                        std::shared_ptr<CMIOExtensionStreamFormat> streamFormat,
                        std::shared_ptr<CMIOExtensionDevice> device, NetworkLayer& link);

  std::shared_ptr<CMIOExtensionStream> stream;
  // The device the stream belongs to; its source is the ExtensionDeviceSource.
  const std::shared_ptr<CMIOExtensionDevice> device;
  const std::shared_ptr<CMIOExtensionStreamFormat> _streamFormat;
  // Only the framework's queue touches it; nothing reads it.
  std::int64_t activeFormatIndex = 0;

  std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> formats() override;
  CMIOExtensionPropertySet availableProperties() override;
  std::optional<CMIOExtensionStreamProperties> streamProperties(const CMIOExtensionPropertySet& properties,
                                                                NSError* error) override;
  bool setStreamProperties(const CMIOExtensionStreamProperties& streamProperties, NSError* error) override;
  bool authorizedToStartStream(const std::shared_ptr<CMIOExtensionClient>& client) override;
  bool startStream(NSError* error) override;
  bool stopStream(NSError* error) override;

 private:
  class ExtensionDeviceSource& deviceSource();
  NetworkLayer& link_;
};
