#pragma once
// Property lists read from files: XML whose top level is a dictionary, as
// platform values (dictionaries, arrays, strings, booleans, integers and
// reals; other kinds are left out). Bundles anyone may have put in a
// plug-ins or extensions folder are read with this, inside other people's
// processes, so the reading is bounded whatever the file holds: it opens
// without blocking and reads only a regular file, of at most kMaxFileBytes,
// with containers nested at most kMaxDepth deep and at most
// kMaxDictionaryKeys keys in one dictionary. A file over any limit is
// refused whole, as a broken one is.
//
// kMaxDepth: real Info.plists nest four or five levels. Sixty-four leaves a
// wide margin and bounds the stack of this reader (two frames a level) and
// of everything that later walks, compares, describes or releases the
// values, which all recurse once a level, on threads whose stacks others size.
// kMaxFileBytes: the largest real ones are a few hundred kB; parsing takes
// about seven times the file in memory. kMaxDictionaryKeys: a dictionary
// finds its keys by a linear search, so its filling costs the square of
// its size; real ones have a few dozen.

#include <cstddef>
#include <string>

#include "platform/corefoundation/CFBase.h"
#include "platform/corefoundation/CFDictionary.h"

namespace foundation {

struct PropertyListLimits {
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  static constexpr int kMaxDepth = 64;  // the top-level dictionary is level 1
  static constexpr std::size_t kMaxDictionaryKeys = 4096;
};

// The top-level dictionary of the property list in the file at `path`
// (links followed); nullptr, with *why set to a sentence naming the file,
// when it cannot be read, is no property list, or is over a limit.
cf::Ref<CFDictionaryRef> readPropertyListDictionary(const std::string& path, std::string* why);

}  // namespace foundation
