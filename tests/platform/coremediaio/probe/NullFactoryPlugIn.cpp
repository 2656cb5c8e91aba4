// A plug-in library whose factory answers no plug-in, and one whose
// interface refuses the camera plug-in interface.

#include "platform/coremediaio/CMIOHardwarePlugIn.h"

namespace {

HRESULT refuse(void*, REFIID, LPVOID* interface) {
  if (interface) *interface = nullptr;
  return E_NOINTERFACE;
}
ULONG count(void*) { return 1; }

CMIOHardwarePlugInInterface sRefusing = {nullptr, refuse,  count,   count,   nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
CMIOHardwarePlugInInterface* sRefusingPtr = &sRefusing;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void* NullFactory(CFAllocatorRef, CFUUIDRef) { return nullptr; }
__attribute__((visibility("default"))) void* RefusingFactory(CFAllocatorRef, CFUUIDRef) { return &sRefusingPtr; }
}
