#pragma once
// How the host application ends its process when its scheduled work says so.

#include <functional>

namespace host {

// Ends the process with `status` (std::exit), or, while a test has set a
// handler, hands the status to it instead.
void exitProcess(int status);
void setExitHandlerForTesting(std::function<void(int)> handler);

}  // namespace host
