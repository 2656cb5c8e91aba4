#pragma once
// The value of one property, as a provider, device or stream reports it or
// a client sets it: nothing, an integer, a number, a text or a time.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/coremedia/CMTime.h"
#include "platform/coremediaio/CMIOExtensionProperty.h"

using CMIOExtensionPropertyValue = std::variant<std::monostate, std::int64_t, double, std::string, CMTime>;

class CMIOExtensionPropertyState {
 public:
  CMIOExtensionPropertyState() = default;
  explicit CMIOExtensionPropertyState(CMIOExtensionPropertyValue value) : value_(std::move(value)) {}

  const CMIOExtensionPropertyValue& value() const { return value_; }
  bool hasValue() const { return !std::holds_alternative<std::monostate>(value_); }

  // The value when it has that type; a number with no fraction counts as an
  // integer and an integer as a number.
  std::optional<std::int64_t> integerValue() const;
  std::optional<double> numberValue() const;
  std::optional<std::string> stringValue() const;
  std::optional<CMTime> timeValue() const;

  bool operator==(const CMIOExtensionPropertyState& other) const;

 private:
  CMIOExtensionPropertyValue value_;
};

// Property states by key: the "dictionary" that property records are made from.
using CMIOExtensionPropertyStateDictionary = std::map<CMIOExtensionProperty, CMIOExtensionPropertyState, std::less<>>;

namespace cmio {
// Typed reads and writes of one key, shared by the property records. A read
// of a missing key, or of a value of another type, gives nothing; assigning
// nothing removes the key.
std::optional<std::string> stringProperty(const CMIOExtensionPropertyStateDictionary& states, std::string_view key);
std::optional<std::int64_t> integerProperty(const CMIOExtensionPropertyStateDictionary& states, std::string_view key);
std::optional<CMTime> timeProperty(const CMIOExtensionPropertyStateDictionary& states, std::string_view key);
void setProperty(CMIOExtensionPropertyStateDictionary& states, std::string_view key, CMIOExtensionPropertyValue value);
void removeProperty(CMIOExtensionPropertyStateDictionary& states, std::string_view key);
template <class T>
void assignProperty(CMIOExtensionPropertyStateDictionary& states, std::string_view key, const std::optional<T>& value) {
  if (value) {
    setProperty(states, key, CMIOExtensionPropertyValue(*value));
  } else {
    removeProperty(states, key);
  }
}
}  // namespace cmio
