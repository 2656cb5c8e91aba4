#pragma once
// How the tools take SIGINT and SIGTERM, the signals that end them (Ctrl-C,
// a service manager's stop), and the SIGPIPE of a peer that went away.

#include <csignal>

namespace velmo::camera {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards (call it before any), and ignores SIGPIPE. The signals
// are then taken synchronously (sigwait, sigtimedwait) from the set returned.
sigset_t blockStopSignals();

// Runs `handler` (async-signal-safe) on SIGINT and SIGTERM.
void handleStopSignals(void (*handler)(int));

}  // namespace velmo::camera
