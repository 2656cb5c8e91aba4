#pragma once
// The system-extension service's wire: one message per line, its fields
// separated by tabs, with "\\", "\t" and "\n" escaped inside a field.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/systemextensions/OSSystemExtensionProperties.h"

namespace systemextensions {

using Message = std::vector<std::string>;

// The line for a message, line feed included.
std::string encodeMessage(const Message& fields);
// The fields of one line (without its line feed); nothing for a bad escape.
std::optional<Message> decodeMessage(std::string_view line);

// Properties travel as seven fields.
inline constexpr std::size_t kPropertyFields = 7;
void appendProperties(Message& message, const OSSystemExtensionProperties& properties);
// The record at fields [at, at + 7); nothing when the message is too short.
std::optional<OSSystemExtensionProperties> propertiesAt(const Message& message, std::size_t at);

}  // namespace systemextensions
