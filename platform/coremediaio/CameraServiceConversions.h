#pragma once
// Between the framework's values (CMTime, CFUUID, property states) and the
// camera service's wire values.

#include <string>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFUUID.h"
#include "platform/coremedia/CMTime.h"
#include "platform/coremediaio/CMIOExtensionProperty.h"
#include "platform/coremediaio/CMIOExtensionPropertyState.h"
#include "platform/coremediaio/wire/CameraServiceProtocol.h"

namespace cmio {

protocol::Time toWire(CMTime time);
CMTime fromWire(const protocol::Time& time);

protocol::Uuid toWire(CFUUIDRef uuid);
cf::Ref<CFUUIDRef> uuidFromWire(const protocol::Uuid& uuid);
// The usual 8-4-4-4-12 upper-case form.
std::string uuidText(const protocol::Uuid& uuid);

protocol::KeyList toWire(const CMIOExtensionPropertySet& properties);
CMIOExtensionPropertySet propertySetFromWire(const protocol::KeyList& keys);

protocol::PropertyMap toWire(const CMIOExtensionPropertyStateDictionary& states);
CMIOExtensionPropertyStateDictionary statesFromWire(const protocol::PropertyMap& properties);

}  // namespace cmio
