/*
 * Checks the condition variable's plain, timed and predicate waits, and the scope that gives a
 * held mutex up for a while. Each test has its own Box, whose value is read and changed only with
 * its lock held. Where a second thread takes part, it is joined before the test ends, since it
 * refers to the Box on the test's stack.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/Mutex.h"

namespace {

using namespace std::chrono_literals;

// A value one thread changes and another waits for.
struct Box {
  velmo::Mutex lock;
  velmo::ConditionVariable changed;
  int value GUARDED_BY(lock) = 0;
};

TEST(ConditionVariable, APredicateWaitReturnsOnceAnotherThreadHasChangedTheValue) {
  Box box;
  std::thread writer([&] {
    for (int i = 1; i <= 3; ++i) {
      velmo::MutexLock guard(box.lock);
      box.value = i;
      box.changed.notifyAll();
    }
  });
  {
    velmo::MutexLock guard(box.lock);
    // The writer may have set 1, 2 and 3 before this wait begins, with no notification left to
    // come; the wait still returns because the predicate looks at the value itself.
    box.changed.wait(box.lock, [&]() REQUIRES(box.lock) { return box.value == 3; });
    EXPECT_EQ(box.value, 3);
  }
  writer.join();
}

TEST(ConditionVariable, TimedPredicateWaitsReportWhetherThePredicateHeld) {
  Box box;
  velmo::MutexLock guard(box.lock);
  const auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_FALSE(box.changed.waitUntil(box.lock, past, [&]() REQUIRES(box.lock) { return box.value == 1; }));
  EXPECT_FALSE(box.changed.waitFor(box.lock, 0ms, [&]() REQUIRES(box.lock) { return box.value == 1; }));
  box.value = 1;
  // The deadline is as long gone as above, yet the answer is now true: the predicate decides, not
  // the clock.
  EXPECT_TRUE(box.changed.waitUntil(box.lock, past, [&]() REQUIRES(box.lock) { return box.value == 1; }));
  EXPECT_TRUE(box.changed.waitFor(box.lock, 0ms, [&]() REQUIRES(box.lock) { return box.value == 1; }));
  EXPECT_EQ(box.changed.waitUntil(box.lock, past), std::cv_status::timeout);
  EXPECT_EQ(box.changed.waitFor(box.lock, 0ms), std::cv_status::timeout);
}

TEST(ConditionVariable, ATimedWaitWakesWhenNotifiedBeforeItsDeadline) {
  Box box;
  std::thread writer([&] {
    velmo::MutexLock guard(box.lock);
    box.value = 1;
    box.changed.notifyOne();
  });
  bool held = false;
  {
    velmo::MutexLock guard(box.lock);
    // The deadline is a safety net for a broken notify; the test passes long before it.
    held = box.changed.waitFor(box.lock, 60s, [&]() REQUIRES(box.lock) { return box.value == 1; });
  }
  // Joined after the guard's scope, because the writer needs the same mutex to finish.
  writer.join();
  EXPECT_TRUE(held);
}

TEST(MutexUnlock, LetsOtherThreadsInForItsScopeAndTakesTheMutexBack) {
  Box box;
  velmo::MutexLock guard(box.lock);
  box.value = 1;
  {
    velmo::MutexUnlock unlocked(box.lock);
    // Would deadlock if the scope kept the mutex.
    std::thread([&] {
      velmo::MutexLock inner(box.lock);
      // Joining inside the unlocked scope makes sure that 2 is stored before the mutex is taken
      // back.
      box.value = 2;
    }).join();
  }
  EXPECT_EQ(box.value, 2);
}

}  // namespace
