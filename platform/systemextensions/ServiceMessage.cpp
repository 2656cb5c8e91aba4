/*
 * Turns messages into lines of the service's wire and back. encodeMessage escapes field by field
 * and decodeMessage undoes it in one pass, so a raw tab is always a separator and a raw line feed
 * always ends the line. appendProperties and propertiesAt lay an extension's properties into
 * consecutive fields of such a message, and must keep the same order and count.
 */
#include "platform/systemextensions/ServiceMessage.h"

namespace systemextensions {

std::string encodeMessage(const Message& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.push_back('\t');
    for (const char c : fields[i]) {
      switch (c) {
        case '\\':
          line += "\\\\";
          break;
        case '\t':
          line += "\\t";
          break;
        case '\n':
          line += "\\n";
          break;
        default:
          line.push_back(c);
          break;
      }
    }
  }
  line.push_back('\n');
  return line;
}

std::optional<Message> decodeMessage(std::string_view line) {
  // Starts with one field, since n tabs separate n + 1 fields: an empty line decodes to one empty
  // field.
  Message fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\') {
      // A backslash at the very end escapes nothing, so the line is refused.
      if (++i == line.size()) return std::nullopt;
      switch (line[i]) {
        case '\\':
          fields.back().push_back('\\');
          break;
        case 't':
          fields.back().push_back('\t');
          break;
        case 'n':
          fields.back().push_back('\n');
          break;
        default:
          return std::nullopt;
      }
    } else if (c == '\n') {
      return std::nullopt;
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

void appendProperties(Message& message, const OSSystemExtensionProperties& p) {
  message.insert(message.end(),
                 {p.URL, p.bundleIdentifier, p.bundleVersion, p.bundleShortVersion, p.isEnabled ? "1" : "0",
                  p.isAwaitingUserApproval ? "1" : "0", p.isUninstalling ? "1" : "0"});
}

std::optional<OSSystemExtensionProperties> propertiesAt(const Message& message, std::size_t at) {
  if (message.size() < at + kPropertyFields) return std::nullopt;
  OSSystemExtensionProperties p;
  p.URL = message[at];
  p.bundleIdentifier = message[at + 1];
  p.bundleVersion = message[at + 2];
  p.bundleShortVersion = message[at + 3];
  // Anything but "1" reads as false.
  p.isEnabled = message[at + 4] == "1";
  p.isAwaitingUserApproval = message[at + 5] == "1";
  p.isUninstalling = message[at + 6] == "1";
  return p;
}

}  // namespace systemextensions
