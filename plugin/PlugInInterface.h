#pragma once
// The plug-in's C function table and its factory. The host finds PlugInMain
// through the bundle's Info.plist, asks it for the plug-in type and then
// drives the plug-in only through the table.

#include "platform/coremediaio/CMIOHardwarePlugIn.h"

extern "C" {
// The plug-in reference for kCMIOHardwarePlugInTypeID, null for any other type.
__attribute__((visibility("default"))) void* PlugInMain(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);
}

// The reference the plug-in hands out: the address of its table pointer.
CMIOHardwarePlugInRef PlugInRef();
// The COM reference count, for tests.
SInt32 PlugInRefCount();
