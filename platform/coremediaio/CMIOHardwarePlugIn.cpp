/*
 * Gives the constant UUIDs of the plug-in interface and carries a plug-in's reports about its
 * objects to its host. Each of the three calls checks its pointers, looks up the PlugInHost by the
 * plug-in's reference and returns that host's answer. Nothing is stored here: object ids and their
 * owners are the host's business.
 */
#include "platform/coremediaio/CMIOHardwarePlugIn.h"

#include "platform/coremediaio/PlugInHost.h"

// Core Foundation keeps one object for each constant UUID, so repeated calls give the same
// reference.
CFUUIDRef kCMIOHardwarePlugInTypeIDRef() {
  return CFUUIDGetConstantUUIDWithBytes(nullptr, 0x30, 0x01, 0x0C, 0x1C, 0x93, 0xBF, 0x11, 0xD8, 0x8B, 0x5B, 0x00, 0x0A,
                                        0x95, 0xAF, 0x9C, 0x6A);
}

CFUUIDRef kCMIOHardwarePlugInInterfaceIDRef() {
  return CFUUIDGetConstantUUIDWithBytes(nullptr, 0xB8, 0x9D, 0xFA, 0xBA, 0x93, 0xBF, 0x11, 0xD8, 0x8E, 0xA6, 0x00, 0x0A,
                                        0x95, 0xAF, 0x9C, 0x6A);
}

CFUUIDRef IUnknownUUIDRef() {
  return CFUUIDGetConstantUUIDWithBytes(nullptr, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x46);
}

OSStatus CMIOObjectCreate(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owningObjectID, CMIOClassID classID,
                          CMIOObjectID* objectID) {
  // Checked before the host is asked, so a call with nowhere to put the id creates no object.
  if (!objectID) return kCMIOHardwareIllegalOperationError;
  PlugInHost* host = PlugInHost::find(owningPlugIn);
  if (!host) return kCMIOHardwareIllegalOperationError;
  return host->objectCreate(owningObjectID, classID, objectID);
}

OSStatus CMIOObjectsPublishedAndDied(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID owningObjectID,
                                     UInt32 numberPublished, const CMIOObjectID published[], UInt32 numberDead,
                                     const CMIOObjectID dead[]) {
  // A null array is accepted only with a count of 0: two published ids with a null array are
  // refused, none with a null array passes.
  if ((numberPublished && !published) || (numberDead && !dead)) return kCMIOHardwareIllegalOperationError;
  PlugInHost* host = PlugInHost::find(owningPlugIn);
  if (!host) return kCMIOHardwareIllegalOperationError;
  // The host gets its own copies, made by count; a null array with count 0 becomes an empty
  // vector.
  return host->objectsPublishedAndDied(owningObjectID,
                                       std::vector<CMIOObjectID>(published, published + numberPublished),
                                       std::vector<CMIOObjectID>(dead, dead + numberDead));
}

OSStatus CMIOObjectPropertiesChanged(CMIOHardwarePlugInRef owningPlugIn, CMIOObjectID objectID, UInt32 numberAddresses,
                                     const CMIOObjectPropertyAddress addresses[]) {
  // The same rule as for the id arrays, so an empty change list still reaches the host.
  if (numberAddresses && !addresses) return kCMIOHardwareIllegalOperationError;
  PlugInHost* host = PlugInHost::find(owningPlugIn);
  if (!host) return kCMIOHardwareIllegalOperationError;
  return host->objectPropertiesChanged(objectID,
                                       std::vector<CMIOObjectPropertyAddress>(addresses, addresses + numberAddresses));
}
