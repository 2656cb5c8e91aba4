#pragma once
// The two Boolean constants. They live as long as the process; retaining and
// releasing them is harmless.

#include "platform/corefoundation/CFBase.h"

using CFBooleanRef = const struct __CFBoolean*;

CFTypeID CFBooleanGetTypeID();
Boolean CFBooleanGetValue(CFBooleanRef boolean);

namespace cf::detail {
CFBooleanRef booleanConstant(bool value);
}

// Inline variables: initialised before any later static initialiser of a
// unit that includes this header.
inline const CFBooleanRef kCFBooleanTrue = cf::detail::booleanConstant(true);
inline const CFBooleanRef kCFBooleanFalse = cf::detail::booleanConstant(false);
