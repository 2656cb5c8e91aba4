/*
 * Answers the framework's queries about the stream and turns start and stop into calls on other
 * objects. Both reach the device source through the device passed to the constructor, by way of a
 * checked cast. A start asks the link to connect and then sets the device source filling frames,
 * while a stop goes to the device source alone. Start, stop, authorization and property changes
 * all report success, so errors are not passed back through NSError.
 */
#include "extension/ExtensionProvider/ExtensionStreamSource.h"

#include <typeinfo>

#include "extension/ExtensionProvider/ExtensionDeviceSource.h"
#include "extension/ExtensionProvider/FatalError.h"
#include "extension/link/NetworkLayer.h"
#include "platform/os/log.h"

ExtensionStreamSource::ExtensionStreamSource(const std::string& localizedName, CFUUIDRef streamID,
                                             std::shared_ptr<CMIOExtensionStreamFormat> streamFormat,
                                             std::shared_ptr<CMIOExtensionDevice> device, NetworkLayer& link)
    : device(std::move(device)), _streamFormat(std::move(streamFormat)), link_(link) {
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:IN ExtensionStreamSource init ");
  // Made in the body, not the initializer list: the stream receives *this, and by now the device
  // and format that its callbacks use are set.
  stream = std::make_shared<CMIOExtensionStream>(localizedName, streamID, CMIOExtensionStreamDirection::source,
                                                 CMIOExtensionStreamClockType::hostTime, *this);
}

std::vector<std::shared_ptr<CMIOExtensionStreamFormat>> ExtensionStreamSource::formats() { return {_streamFormat}; }

CMIOExtensionPropertySet ExtensionStreamSource::availableProperties() {
  return {CMIOExtensionPropertyStreamActiveFormatIndex, CMIOExtensionPropertyStreamFrameDuration};
}

std::optional<CMIOExtensionStreamProperties> ExtensionStreamSource::streamProperties(
    const CMIOExtensionPropertySet& properties, NSError*) {
  CMIOExtensionStreamProperties streamProperties{CMIOExtensionPropertyStateDictionary{}};
  // Always the one format, whatever a client set.
  if (properties.contains(CMIOExtensionPropertyStreamActiveFormatIndex)) streamProperties.setActiveFormatIndex(0);
  // Value 1 over timescale 60: each frame lasts 1/60 s.
  if (properties.contains(CMIOExtensionPropertyStreamFrameDuration))
    streamProperties.setFrameDuration(CMTimeMake(1, 60));
  return streamProperties;
}

bool ExtensionStreamSource::setStreamProperties(const CMIOExtensionStreamProperties& streamProperties, NSError*) {
  // Properties without an index leave the stored one alone. formats() has one entry, so 0 is its
  // only valid index.
  if (auto index = streamProperties.activeFormatIndex()) {
    activeFormatIndex = *index;
    if (activeFormatIndex >= 1) os_log_error(OS_LOG_DEFAULT, "Invalid index");
  }
  return true;
}

bool ExtensionStreamSource::authorizedToStartStream(const std::shared_ptr<CMIOExtensionClient>&) { return true; }

ExtensionDeviceSource& ExtensionStreamSource::deviceSource() {
  CMIOExtensionDeviceSource* source = device ? device->source() : nullptr;
  auto* deviceSource = dynamic_cast<ExtensionDeviceSource*>(source);
  // The cast of a null pointer is null, so a missing device, a missing source and a source of
  // another type all end here. fatalError never returns, which keeps the dereference below valid.
  if (!deviceSource) {
    fatalError(std::string("Unexpected source type ") + (source ? typeid(*source).name() : "nil"));
  }
  return *deviceSource;
}

bool ExtensionStreamSource::startStream(NSError*) {
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:IN startStream ");
  // Resolved first, so an unusable device ends the process before a connection is begun.
  ExtensionDeviceSource& source = deviceSource();
  // Only begins connecting; the outcome arrives later as socket events, so frame filling starts
  // without waiting for it.
  link_.startConnect();
  source.fillFrame();
  return true;
}

bool ExtensionStreamSource::stopStream(NSError*) {
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:IN stopStream ");
  deviceSource().stopStreaming();
  return true;
}
