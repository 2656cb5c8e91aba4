// A module loaded with dlopen shares the host's frameworks: one type registry,
// one dispatch pool, one main run loop, one dispatch clock.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/corefoundation/CFRunLoop.h"
#include "platform/corefoundation/CFString.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/test/TestClock.h"

namespace {

// The cast checks nothing, so F has to match the function's real signature. EXPECT is used because
// ASSERT works only in functions returning void.
template <class F>
F symbol(void* module, const char* name) {
  void* found = dlsym(module, name);
  EXPECT_NE(found, nullptr) << name;
  return reinterpret_cast<F>(found);
}

TEST(SharedFrameworks, ALoadedModuleSeesTheHostsRegistryPoolRunLoopAndClock) {
  // RTLD_NOW makes unresolved functions fail here, where dlerror can name them. RTLD_LOCAL keeps
  // the module's symbols out of later lookups.
  void* module = dlopen(VELMO_FRAMEWORK_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();

  EXPECT_EQ(symbol<CFTypeID (*)()>(module, "probeStringTypeID")(), CFStringGetTypeID());
  EXPECT_EQ(symbol<const void* (*)()>(module, "probeGlobalQueue")(),
            dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0).get());
  EXPECT_EQ(symbol<const void* (*)()>(module, "probeMainRunLoop")(), static_cast<const void*>(CFRunLoopGetMain()));

  auto liveObjects = symbol<long (*)()>(module, "probeLiveObjects");
  auto text = cf::adopt(CFStringCreateWithCString(kCFAllocatorDefault, "probe", kCFStringEncodingUTF8));
  // `text` is still alive, so the host's count includes it; a module with a registry of its own
  // would not have counted it.
  EXPECT_EQ(liveObjects(), cf::liveObjectCount());

  {
    dispatch::TestClock clock;
    // Moves the clock by 7 seconds, so the two readings agree only if the module reads this clock
    // too.
    clock.advance(std::chrono::seconds(7));
    EXPECT_EQ(symbol<std::uint64_t (*)()>(module, "probeClockNow")(), clock.now());
  }
  dlclose(module);
}

}  // namespace
