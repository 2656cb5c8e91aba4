/*
 * Builds the two Boolean objects once, on first request, marks them immortal and hands out the
 * same two pointers from then on.
 */
#include "platform/corefoundation/CFBoolean.h"

struct __CFBoolean final : cf::Object {
  explicit __CFBoolean(bool value) : value(value) {}
  static CFTypeID type() {
    static const CFTypeID id = cf::registerType("CFBoolean");
    return id;
  }
  CFTypeID typeID() const override { return type(); }
  std::string description() const override { return value ? "true" : "false"; }
  // Only the two constants exist, so identity is equality.
  const bool value;
};

CFTypeID CFBooleanGetTypeID() { return __CFBoolean::type(); }

// Null reads as false.
Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean && boolean->value; }

namespace cf::detail {
CFBooleanRef booleanConstant(bool value) {
  // A function-local static is initialised exactly once, on the first call, so static initialisers
  // of other units can ask for a constant before this unit's own have run.
  static const CFBooleanRef constants[2] = {
      [] {
        auto* b = new __CFBoolean(false);
        markImmortal(b);
        return b;
      }(),
      [] {
        auto* b = new __CFBoolean(true);
        markImmortal(b);
        return b;
      }(),
  };
  return constants[value ? 1 : 0];
}
}  // namespace cf::detail
