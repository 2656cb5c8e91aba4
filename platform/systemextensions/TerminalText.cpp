/*
 * Writes foreign text byte by byte as printable ASCII, so a UTF-8 letter of two bytes comes out as
 * two \xHH groups.
 */
#include "platform/systemextensions/TerminalText.h"

namespace systemextensions {

std::string printable(std::string_view text, bool keepTabs) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if ((byte >= 0x20 && byte < 0x7f) || (keepTabs && byte == '\t')) {
      out.push_back(c);
    } else {
      // Two hex digits, high half first: byte 0x1b gives 1 and b.
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

bool isPrintableText(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab fails here; a backslash and empty text pass.
    if (byte < 0x20 || byte >= 0x7f) return false;
  }
  return true;
}

}  // namespace systemextensions
