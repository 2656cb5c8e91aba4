// The system-extension service's wire, as a peer can send it: any line
// decodes or is refused, a decoded message encodes back to the same line, and
// property records are read only where they are.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/systemextensions/ServiceMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto message = systemextensions::decodeMessage(line);
  if (!message) return 0;
  if (message->empty()) __builtin_trap();
  const std::string again = systemextensions::encodeMessage(*message);
  if (again.substr(0, again.size() - 1) != line) __builtin_trap();
  for (std::size_t at = 0; at <= message->size(); ++at) {
    const bool fits = at + systemextensions::kPropertyFields <= message->size();
    if (systemextensions::propertiesAt(*message, at).has_value() != fits) __builtin_trap();
  }
  return 0;
}
