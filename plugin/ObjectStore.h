#pragma once
// The registry from object id to the plug-in's objects, and the two tables
// every object's diagnostics use: a selector's name and whether its value is
// an object reference.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/coremediaio/CMIOHardwareObject.h"
#include "plugin/PropertyObject.h"

class ObjectStore {
 public:
  // The one store of the plug-in, made on first use (thread-safe) and kept
  // for the life of the process.
  static ObjectStore& SharedObjectStore();
  // The object registered under `objectId` in the shared store, or null.
  static std::shared_ptr<PropertyObject> GetObjectWithId(CMIOObjectID objectId);

  std::shared_ptr<PropertyObject> getObject(CMIOObjectID objectId) const;
  // A second registration under the same id replaces the first.
  void setObject(std::shared_ptr<PropertyObject> object, CMIOObjectID objectId);

  // The CoreMediaIO constant's name; "Unknown selector: " and the four bytes,
  // lowest first, for a selector outside the table.
  static std::string StringFromPropertySelector(CMIOObjectPropertySelector selector);
  // True for the ten selectors whose values are object references.
  static bool IsBridgedTypeForSelector(CMIOObjectPropertySelector selector);

 private:
  mutable std::mutex lock_;  // guards objectMap; registrations at initialisation, lookups from any host thread
  std::map<CMIOObjectID, std::shared_ptr<PropertyObject>> objectMap;
};
