#pragma once
// Ends the extension when set-up leaves nothing usable: the message goes to
// the system log and standard error, then the process aborts.

#include <string>

[[noreturn]] void fatalError(const std::string& message);
