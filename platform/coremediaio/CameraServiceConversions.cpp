/*
 * Translates values in both directions between the framework's types and the wire protocol's, one
 * pair of functions per kind of value. The property conversions go through every entry and reuse
 * the time conversions for the one alternative whose type differs. A kind of value added to one
 * side needs its counterpart here, or it will not convert.
 */
#include "platform/coremediaio/CameraServiceConversions.h"

#include <cstdio>
#include <type_traits>

namespace cmio {

// All four fields travel, flags and epoch included, so an invalid or indefinite time arrives as
// the same kind of time.
protocol::Time toWire(CMTime time) { return {time.value, time.timescale, time.flags, time.epoch}; }

CMTime fromWire(const protocol::Time& time) { return CMTime{time.value, time.timescale, time.flags, time.epoch}; }

protocol::Uuid toWire(CFUUIDRef uuid) {
  // The bytes go in the order byte0 to byte15, which uuidFromWire and uuidText both rely on.
  const CFUUIDBytes b = CFUUIDGetUUIDBytes(uuid);
  return {b.byte0, b.byte1, b.byte2,  b.byte3,  b.byte4,  b.byte5,  b.byte6,  b.byte7,
          b.byte8, b.byte9, b.byte10, b.byte11, b.byte12, b.byte13, b.byte14, b.byte15};
}

cf::Ref<CFUUIDRef> uuidFromWire(const protocol::Uuid& u) {
  return cf::adopt(CFUUIDCreateWithBytes(kCFAllocatorDefault, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8],
                                         u[9], u[10], u[11], u[12], u[13], u[14], u[15]));
}

std::string uuidText(const protocol::Uuid& u) {
  // 32 hex digits, 4 dashes and the terminating null make 37. The zero padding keeps the width
  // fixed: a byte of 0x0A gives "0A".
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return text;
}

protocol::KeyList toWire(const CMIOExtensionPropertySet& properties) {
  return protocol::KeyList(properties.begin(), properties.end());
}

CMIOExtensionPropertySet propertySetFromWire(const protocol::KeyList& keys) {
  return CMIOExtensionPropertySet(keys.begin(), keys.end());
}

protocol::PropertyMap toWire(const CMIOExtensionPropertyStateDictionary& states) {
  protocol::PropertyMap map;
  for (const auto& [key, state] : states) {
    map.emplace(key, std::visit(
                         [](const auto& v) -> protocol::PropertyValue {
                           // Only CMTime has a wire type of its own; the other alternatives pass
                           // through unchanged. The declared return type makes both branches yield
                           // the same variant, as std::visit requires.
                           if constexpr (std::is_same_v<std::decay_t<decltype(v)>, CMTime>) {
                             return toWire(v);
                           } else {
                             return v;
                           }
                         },
                         state.value()));
  }
  return map;
}

CMIOExtensionPropertyStateDictionary statesFromWire(const protocol::PropertyMap& properties) {
  CMIOExtensionPropertyStateDictionary states;
  for (const auto& [key, value] : properties) {
    states.emplace(key, CMIOExtensionPropertyState(std::visit(
                            [](const auto& v) -> CMIOExtensionPropertyValue {
                              // The mirror of the test in toWire: a wire time becomes a CMTime
                              // again before it is wrapped in a property state.
                              if constexpr (std::is_same_v<std::decay_t<decltype(v)>, protocol::Time>) {
                                return fromWire(v);
                              } else {
                                return v;
                              }
                            },
                            value)));
  }
  return states;
}

}  // namespace cmio
