// A module loaded with dlopen that reports what it sees of the platform, so a
// test can tell that it shares the host's copy of each framework.

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/corefoundation/CFString.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/impl/DispatchClock.h"

extern "C" {

__attribute__((visibility("default"))) CFTypeID probeStringTypeID() { return CFStringGetTypeID(); }
__attribute__((visibility("default"))) const void* probeGlobalQueue() {
  return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0).get();
}
__attribute__((visibility("default"))) const void* probeMainRunLoop() { return CFRunLoopGetMain(); }
__attribute__((visibility("default"))) std::uint64_t probeClockNow() { return dispatch::clockNow(); }
__attribute__((visibility("default"))) long probeLiveObjects() { return cf::liveObjectCount(); }
}
