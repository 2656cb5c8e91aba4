/*
 * Sets up the provider with its single camera device and answers the framework's calls about
 * clients and the manufacturer. The device source builds its device and stream in its own
 * constructor, so both are complete before the device is added to the provider. Clients coming and
 * going are only logged; streaming starts and stops in the stream source.
 */
#include "extension/ExtensionProvider/ExtensionProviderSource.h"

#include "extension/ExtensionProvider/FatalError.h"
#include "platform/coremediaio/CMIOExtensionClient.h"
#include "platform/os/log.h"
#include "platform/os/stdio.h"

namespace {
const char* const kManufacturer = "VelmoRoomDevice Manufacturer";
}

ExtensionProviderSource::ExtensionProviderSource(dispatch_queue_t clientQueue) {
  provider = std::make_shared<CMIOExtensionProvider>(*this, std::move(clientQueue));
  // Shared ownership is required: the frame timer reaches the device source through
  // weak_from_this(), and without an owning shared_ptr its ticks would return at once.
  deviceSource = std::make_shared<ExtensionDeviceSource>();
  NSError error;
  if (provider->addDevice(deviceSource->device, &error)) {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:IN clientQueue ");
    os::print("Add device");
  } else {
    os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:Failed to add device: %s", error.localizedDescription.c_str());
    fatalError("Failed to add device: " + error.localizedDescription);
  }
}

// Accepts each client without conditions; the link is not touched until startStream().
bool ExtensionProviderSource::connect(const std::shared_ptr<CMIOExtensionClient>& client, NSError*) {
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:IN Connect %d", static_cast<int>(client->pid()));
  os_log(OS_LOG_DEFAULT, "IN Connect");
  os::print("In Connect");
  return true;
}

void ExtensionProviderSource::disconnect(const std::shared_ptr<CMIOExtensionClient>&) {
  os_log(OS_LOG_DEFAULT, "DrexVieoDataNew:IN DisConnect ");
  os_log(OS_LOG_DEFAULT, "IN DisConnect");
  os::print("In Disconnect");
}

CMIOExtensionPropertySet ExtensionProviderSource::availableProperties() {
  return {CMIOExtensionPropertyProviderManufacturer};
}

// A request without the manufacturer gets an empty set of properties, not nullopt.
std::optional<CMIOExtensionProviderProperties> ExtensionProviderSource::providerProperties(
    const CMIOExtensionPropertySet& properties, NSError*) {
  CMIOExtensionProviderProperties providerProperties{CMIOExtensionPropertyStateDictionary{}};
  if (properties.contains(CMIOExtensionPropertyProviderManufacturer)) providerProperties.setManufacturer(kManufacturer);
  return providerProperties;
}

bool ExtensionProviderSource::setProviderProperties(const CMIOExtensionProviderProperties&, NSError*) { return true; }
