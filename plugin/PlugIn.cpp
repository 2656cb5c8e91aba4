/*
 * Answers property calls for the plug-in object, which knows a single selector, its name. The size
 * and data methods have to agree on it: one CFStringRef, made anew for a read and then owned by
 * the host. Other selectors are logged on every path.
 */
#include "plugin/PlugIn.h"

#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "platform/foundation/NSLog.h"
#include "plugin/LogText.h"
#include "plugin/NoDestructor.h"
#include "plugin/PropertyWriter.h"

using plugin::selectorName;

std::shared_ptr<PlugIn> PlugIn::SharedPlugIn() {
  static plugin::NoDestructor<std::shared_ptr<PlugIn>> shared(std::make_shared<PlugIn>());
  // Returns a copy of the pointer; the static keeps its own reference, so the object outlives its
  // callers.
  return shared.get();
}

bool PlugIn::hasPropertyWithAddress(CMIOObjectPropertyAddress address) {
  if (address.mSelector == kCMIOObjectPropertyName) return true;
  NSLog("DrexVideo: PlugIn unhandled hasPropertyWithAddress for %@", selectorName(address.mSelector).get());
  return false;
}

bool PlugIn::isPropertySettableWithAddress(CMIOObjectPropertyAddress address) {
  if (address.mSelector == kCMIOObjectPropertyName) return false;
  NSLog("DrexVideo: PlugIn unhandled isPropertySettableWithAddress for %@", selectorName(address.mSelector).get());
  return false;
}

UInt32 PlugIn::getPropertyDataSizeWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*) {
  if (address.mSelector == kCMIOObjectPropertyName) return sizeof(CFStringRef);
  NSLog("DrexVideo: PlugIn unhandled getPropertyDataSizeWithAddress for %@", selectorName(address.mSelector).get());
  return 0;
}

OSStatus PlugIn::getPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*, UInt32 dataSize,
                                            UInt32* dataUsed, void* data) {
  PropertyWriter out(dataSize, dataUsed, data);
  if (address.mSelector == kCMIOObjectPropertyName) {
    // The string is passed as a maker, not a value, so nothing has been created yet when the
    // writer is entered.
    return out.writeReference([] { return plugin::ownedString("DrexVideoDriver Plugin"); });
  }
  NSLog("DrexVideo: PlugIn unhandled getPropertyDataWithAddress for %@", selectorName(address.mSelector).get());
  return PropertyWriter::nothing();
}

OSStatus PlugIn::setPropertyDataWithAddress(CMIOObjectPropertyAddress address, UInt32, const void*, UInt32,
                                            const void*) {
  // The data is ignored and success returned for every selector, the name included.
  NSLog("DrexVideo: PlugIn unhandled setPropertyDataWithAddress for %@", selectorName(address.mSelector).get());
  return kCMIOHardwareNoError;
}
