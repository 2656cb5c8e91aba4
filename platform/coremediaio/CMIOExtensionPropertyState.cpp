#include "platform/coremediaio/CMIOExtensionPropertyState.h"

#include <cmath>
#include <limits>
#include <type_traits>

std::optional<std::int64_t> CMIOExtensionPropertyState::integerValue() const {
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return *i;
  // A double converts only when nothing is lost: 3.0 gives 3, 3.5 gives nothing. The lower bound
  // is included because -2^63 is a valid int64, the upper one excluded because 2^63 is one past
  // the largest, and casting it would be undefined.
  if (const auto* d = std::get_if<double>(&value_)) {
    // Only exactly representable whole numbers convert.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<double> CMIOExtensionPropertyState::numberValue() const {
  if (const auto* d = std::get_if<double>(&value_)) return *d;
  // Beyond 2^53 the result may be rounded: 9007199254740993 comes back as 9007199254740992.
  if (const auto* i = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::string> CMIOExtensionPropertyState::stringValue() const {
  if (const auto* s = std::get_if<std::string>(&value_)) return *s;
  return std::nullopt;
}

std::optional<CMTime> CMIOExtensionPropertyState::timeValue() const {
  if (const auto* t = std::get_if<CMTime>(&value_)) return *t;
  return std::nullopt;
}

bool CMIOExtensionPropertyState::operator==(const CMIOExtensionPropertyState& other) const {
  // States of different types are never equal, so integer 1 differs from double 1.0 although
  // integerValue() reads both as 1. The check also guarantees that the std::get calls below find
  // the type they ask for.
  if (value_.index() != other.value_.index()) return false;
  if (const auto* t = std::get_if<CMTime>(&value_)) {
    const CMTime& o = std::get<CMTime>(other.value_);
    // Field by field: two times that compare equal in seconds may still be
    // different values for a client that reads the timescale.
    return t->value == o.value && t->timescale == o.timescale && t->flags == o.flags && t->epoch == o.epoch;
  }
  return std::visit(
      [&](const auto& mine) {
        using T = std::decay_t<decltype(mine)>;
        // This branch keeps the generic comparison from being compiled for CMTime. Two empty
        // states compare equal, as monostate values do.
        if constexpr (std::is_same_v<T, CMTime>) {
          return false;  // handled above
        } else {
          return mine == std::get<T>(other.value_);
        }
      },
      value_);
}

namespace cmio {

namespace {
// The pointer refers into the map and holds only until that entry is erased.
const CMIOExtensionPropertyState* find(const CMIOExtensionPropertyStateDictionary& states, std::string_view key) {
  const auto at = states.find(key);
  return at == states.end() ? nullptr : &at->second;
}
}  // namespace

std::optional<std::string> stringProperty(const CMIOExtensionPropertyStateDictionary& states, std::string_view key) {
  const auto* state = find(states, key);
  return state ? state->stringValue() : std::nullopt;
}

std::optional<std::int64_t> integerProperty(const CMIOExtensionPropertyStateDictionary& states, std::string_view key) {
  const auto* state = find(states, key);
  return state ? state->integerValue() : std::nullopt;
}

std::optional<CMTime> timeProperty(const CMIOExtensionPropertyStateDictionary& states, std::string_view key) {
  const auto* state = find(states, key);
  return state ? state->timeValue() : std::nullopt;
}

void setProperty(CMIOExtensionPropertyStateDictionary& states, std::string_view key, CMIOExtensionPropertyValue value) {
  states.insert_or_assign(std::string(key), CMIOExtensionPropertyState(std::move(value)));
}

void removeProperty(CMIOExtensionPropertyStateDictionary& states, std::string_view key) {
  // Erasing goes through the iterator because std::map accepts a string_view for erase only from
  // C++23. A missing key is left as a no-op.
  if (const auto at = states.find(key); at != states.end()) states.erase(at);
}

}  // namespace cmio
