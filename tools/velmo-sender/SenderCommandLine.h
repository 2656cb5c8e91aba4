#pragma once
// The velmo-sender program's command line: options to SenderOptions, and the
// help text that lists them all.

#include <optional>
#include <string>
#include <vector>

#include "tools/velmo-sender/SenderOptions.h"

namespace velmo::sender {

struct CommandLine {
  SenderOptions options;
  bool help = false;
  bool version = false;  // --version: the program prints its version
  bool quiet = false;    // no once-a-second statistics
};

// `arguments` without the program name. Nothing, with *error set, on a bad option.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments, std::string* error);
std::string usageText();

}  // namespace velmo::sender
