/*
 * Logs the message before aborting, so the reason survives; callers need no path for a return.
 */
#include "extension/ExtensionProvider/FatalError.h"

#include <cstdlib>

#include "platform/os/log.h"
#include "platform/os/stdio.h"

void fatalError(const std::string& message) {
  os_log_fault(OS_LOG_DEFAULT, "Fatal error: %s", message.c_str());
  os::write(os::standardError(), "Fatal error: " + message + "\n");
  std::abort();
}
