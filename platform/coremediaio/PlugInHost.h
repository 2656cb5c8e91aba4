#pragma once
// The host side of a loaded plug-in: what CMIOObjectCreate and its companions
// reach. The loader attaches one per plug-in reference it drives; tests attach
// their own to watch what a plug-in asks for.

#include <vector>

#include "platform/coremediaio/CMIOHardwarePlugIn.h"

class PlugInHost {
 public:
  virtual ~PlugInHost() = default;

  virtual OSStatus objectCreate(CMIOObjectID owningObjectID, CMIOClassID classID, CMIOObjectID* objectID) = 0;
  virtual OSStatus objectsPublishedAndDied(CMIOObjectID owningObjectID, const std::vector<CMIOObjectID>& published,
                                           const std::vector<CMIOObjectID>& dead) = 0;
  virtual OSStatus objectPropertiesChanged(CMIOObjectID objectID,
                                           const std::vector<CMIOObjectPropertyAddress>& addresses) = 0;

  // Routes the plug-in's calls for `plugIn` to `host` (borrowed: the host
  // detaches before it goes). A second attach for the same reference replaces
  // the first.
  static void attach(CMIOHardwarePlugInRef plugIn, PlugInHost* host);
  static void detach(CMIOHardwarePlugInRef plugIn, PlugInHost* host);
  // The host attached to `plugIn`, or nullptr. A host detaches only once the
  // plug-in can no longer call it (after its teardown).
  static PlugInHost* find(CMIOHardwarePlugInRef plugIn);
};
