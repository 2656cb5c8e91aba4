#pragma once
// A host for the plug-in under test: hands out object ids from 20 on,
// records what the plug-in publishes, and can refuse the n-th creation or
// publication.

#include <mutex>
#include <vector>

#include "platform/coremediaio/PlugInHost.h"

namespace velmo::test {

class PlugInHostFake : public PlugInHost {
 public:
  OSStatus objectCreate(CMIOObjectID owner, CMIOClassID classID, CMIOObjectID* id) override {
    std::lock_guard guard(lock);
    if (++creations == failCreation) return kCMIOHardwareUnspecifiedError;
    created.push_back({owner, classID, nextId});
    *id = nextId++;
    return kCMIOHardwareNoError;
  }
  OSStatus objectsPublishedAndDied(CMIOObjectID owner, const std::vector<CMIOObjectID>& published,
                                   const std::vector<CMIOObjectID>&) override {
    std::lock_guard guard(lock);
    if (++publications == failPublication) return kCMIOHardwareBadObjectError;
    for (auto id : published) this->published.push_back({owner, id});
    return kCMIOHardwareNoError;
  }
  OSStatus objectPropertiesChanged(CMIOObjectID, const std::vector<CMIOObjectPropertyAddress>&) override {
    return kCMIOHardwareNoError;
  }

  struct Created {
    CMIOObjectID owner;
    CMIOClassID classID;
    CMIOObjectID id;
  };
  struct Published {
    CMIOObjectID owner;
    CMIOObjectID id;
  };
  std::mutex lock;
  CMIOObjectID nextId = 20;
  int creations = 0, publications = 0;
  int failCreation = 0, failPublication = 0;  // 1-based; 0 never fails
  std::vector<Created> created;
  std::vector<Published> published;
};

}  // namespace velmo::test
