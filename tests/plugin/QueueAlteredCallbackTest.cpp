// The client's queue-altered callback against the host's threads: once a
// replacement (or a stop) returns, the callback it replaced is neither called
// nor still running, and a callback that calls back into the stream from the
// tick's thread does not wait on itself.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/coremediaio/CMIOHardwareProperties.h"
#include "tests/plugin/PumpFixture.h"
#include "tests/support/Eventually.h"

namespace {

using velmo::test::eventually;

// A callback that holds the tick until the test lets it go.
struct HeldCallback {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<bool> running{false};
  std::atomic<int> calls{0};

  static void altered(CMIOStreamID, void*, void* refCon) {
    auto* self = static_cast<HeldCallback*>(refCon);
    self->running = true;
    self->calls.fetch_add(1);
    std::unique_lock guard(self->lock);
    self->entered = true;
    self->changed.notify_all();
    self->changed.wait(guard, [self] { return self->released; });
    self->running = false;
  }
  bool waitEntered() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [this] { return entered; });
  }
  void release() {
    std::lock_guard guard(lock);
    released = true;
    changed.notify_all();
  }
};

class QueueAlteredCallbackTest : public velmo::test::PumpFixture {};

TEST_F(QueueAlteredCallbackTest, TheOldCallbackHasEndedWhenItsReplacementOrAStopReturns) {
  struct Case {
    const char* name;
    std::function<void()> action;
  };
  const Case cases[] = {
      {"a new callback", [this] { cf::adopt(stream->copyBufferQueueWithAlteredProc(&PumpFixture::altered, this)); }},
      {"no callback", [this] { cf::adopt(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr)); }},
      {"a stop", [this] { stream->stopServingFrames(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldCallback held;
    cf::adopt(stream->copyBufferQueueWithAlteredProc(&HeldCallback::altered, &held));
    callbacks = 0;
    std::thread tick([this] { stream->fillFrame(); });
    ASSERT_TRUE(held.waitEntered());

    std::atomic<bool> returned{false};
    std::atomic<bool> heldRanAtReturn{false};
    std::thread host([&] {
      c.action();
      heldRanAtReturn = held.running.load();
      returned = true;
    });
    // Time for a replacement that does not wait to come back; one that waits
    // comes back only after the release.
    eventually([&] { return returned.load(); }, std::chrono::milliseconds(300));
    held.release();
    host.join();
    tick.join();
    EXPECT_FALSE(heldRanAtReturn.load()) << "it returned while the replaced callback still ran";

    cf::adopt(stream->copyBufferQueueWithAlteredProc(&PumpFixture::altered, this));
    stream->fillFrame();
    EXPECT_EQ(held.calls.load(), 1);
    EXPECT_EQ(callbacks.load(), 1);
    while (take()) {
    }
  }
}

// What a callback on the timer's thread does to the stream it is called by.
struct ReentrantCallback {
  Stream* stream = nullptr;
  std::function<void(Stream&)> action;
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};

  static void altered(CMIOStreamID, void*, void* refCon) {
    auto* self = static_cast<ReentrantCallback*>(refCon);
    if (self->calls.fetch_add(1) > 0) return;
    self->action(*self->stream);
    self->done = true;
  }
};

TEST_F(QueueAlteredCallbackTest, ACallbackMayCallBackIntoTheStream) {
  struct Case {
    const char* name;
    std::function<void(Stream&)> action;
  };
  const Case cases[] = {
      {"copies the queue without a callback",
       [](Stream& s) { cf::adopt(s.copyBufferQueueWithAlteredProc(nullptr, nullptr)); }},
      {"stops the stream", [](Stream& s) { s.stopServingFrames(); }},
      {"starts the stream", [](Stream& s) { s.startServingFrames(); }},
      {"stops the stream and its link",
       [](Stream& s) {
         s.stopServingFrames();
         s.stopNetworkService();
       }},
      {"reads the clock",
       [](Stream& s) {
         CFTypeRef clock = nullptr;
         UInt32 used = 0;
         s.getPropertyDataWithAddress({kCMIOStreamPropertyClock, kCMIOObjectPropertyScopeGlobal, 0}, 0, nullptr,
                                      sizeof clock, &used, &clock);
         cf::adopt(clock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReentrantCallback callback;
    callback.stream = stream.get();
    callback.action = c.action;
    cf::adopt(stream->copyBufferQueueWithAlteredProc(&ReentrantCallback::altered, &callback));
    stream->startServingFrames();
    ASSERT_TRUE(clock.step(std::chrono::nanoseconds(NSEC_PER_SEC / FPS))) << "the tick did not end";
    ASSERT_TRUE(callback.done.load()) << "the callback did not come back";
    stream->stopServingFrames();
    cf::adopt(stream->copyBufferQueueWithAlteredProc(nullptr, nullptr));
    while (take()) {
    }
  }
}

}  // namespace
