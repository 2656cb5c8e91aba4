#pragma once
// The clock behind dispatch deadlines, timer sources and run-loop timers.
// Normally the monotonic host clock; a test takes it over with TestClock
// (platform/dispatch/test/TestClock.h) and moves time by hand, so that work
// due in 5 or 20 seconds runs at once.

#include <cstdint>

namespace dispatch {

// Nanoseconds of the dispatch clock now.
std::uint64_t clockNow();

}  // namespace dispatch
