/*
 * Sets or removes one entry of a record's dictionary; setting a key that exists replaces its
 * state.
 */
#include "platform/coremediaio/PropertyRecord.h"

namespace cmio {

void PropertyRecord::setPropertyState(std::optional<CMIOExtensionPropertyState> state,
                                      const CMIOExtensionProperty& property) {
  if (state) {
    dictionary_.insert_or_assign(property, std::move(*state));
  } else {
    dictionary_.erase(property);
  }
}

}  // namespace cmio
