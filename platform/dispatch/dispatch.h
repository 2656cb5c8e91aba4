#pragma once
// Dispatch queues, delayed work and timer sources with the home platform's
// calls. Serial queues run their blocks one at a time in order on a shared
// worker pool; the global queues run blocks concurrently; the main queue runs
// on the main thread's run loop. Deadlines are read from the dispatch clock,
// which tests can take over (platform/dispatch/test/TestClock.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

using dispatch_block_t = std::function<void()>;
using dispatch_time_t = std::uint64_t;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr std::int64_t NSEC_PER_SEC = 1000000000ll;

enum dispatch_qos_class_t : unsigned {
  QOS_CLASS_USER_INTERACTIVE = 0x21,
  QOS_CLASS_USER_INITIATED = 0x19,
  QOS_CLASS_DEFAULT = 0x15,
  QOS_CLASS_UTILITY = 0x11,
  QOS_CLASS_BACKGROUND = 0x09,
  QOS_CLASS_UNSPECIFIED = 0x00,
};

enum dispatch_queue_priority_t : long {
  DISPATCH_QUEUE_PRIORITY_HIGH = 2,
  DISPATCH_QUEUE_PRIORITY_DEFAULT = 0,
  DISPATCH_QUEUE_PRIORITY_LOW = -2,
  DISPATCH_QUEUE_PRIORITY_BACKGROUND = -32768,
};

struct dispatch_queue_s;
struct dispatch_source_s;
using dispatch_queue_t = std::shared_ptr<dispatch_queue_s>;
using dispatch_source_t = std::shared_ptr<dispatch_source_s>;

// Queue attributes: serial (nullptr) or concurrent, with a quality of service.
struct dispatch_queue_attr_s {
  bool concurrent = false;
  dispatch_qos_class_t qos = QOS_CLASS_UNSPECIFIED;
};
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;
extern const dispatch_queue_attr_t DISPATCH_QUEUE_CONCURRENT;
dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr, dispatch_qos_class_t qos,
                                                              int relativePriority);

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
// `identifier` is a QOS_CLASS_* value or a DISPATCH_QUEUE_PRIORITY_* value.
dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);
dispatch_queue_t dispatch_get_main_queue();
const char* dispatch_queue_get_label(const dispatch_queue_t& queue);
dispatch_qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue, int* relativePriority);

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block);
// Runs the block on the queue's turn and returns after it. On a serial queue
// the block runs on the calling thread, as the platform does; calling it from
// inside that queue deadlocks, as on the platform.
void dispatch_sync(const dispatch_queue_t& queue, const dispatch_block_t& block);
void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block);

// Nanoseconds of the dispatch clock; `when` is DISPATCH_TIME_NOW or a value
// returned before.
dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t deltaNanos);

// Timer sources. A new source is inactive; dispatch_resume (or
// dispatch_activate) starts it. Suspensions are counted.
enum dispatch_source_type_t { DISPATCH_SOURCE_TYPE_TIMER };
using dispatch_source_timer_flags_t = unsigned long;
inline constexpr dispatch_source_timer_flags_t DISPATCH_TIMER_STRICT = 0x1;

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, std::uintptr_t handle, unsigned long mask,
                                         const dispatch_queue_t& queue);
void dispatch_source_set_timer(const dispatch_source_t& source, dispatch_time_t start, std::uint64_t intervalNanos,
                               std::uint64_t leewayNanos);
void dispatch_source_set_event_handler(const dispatch_source_t& source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler(const dispatch_source_t& source, dispatch_block_t handler);
void dispatch_source_cancel(const dispatch_source_t& source);
long dispatch_source_testcancel(const dispatch_source_t& source);
// Number of fires merged into the current event handler call (at least 1).
unsigned long dispatch_source_get_data(const dispatch_source_t& source);

void dispatch_resume(const dispatch_source_t& source);
void dispatch_suspend(const dispatch_source_t& source);
void dispatch_activate(const dispatch_source_t& source);

namespace dispatch {
// The queue whose block is running on this thread, or nullptr.
dispatch_queue_s* currentQueue();
// Runs `block` on the calling thread as the queue's own block when `queue` is
// a serial queue with nothing queued or running, and returns true; else does
// nothing and returns false.
bool runIfIdle(const dispatch_queue_t& queue, const dispatch_block_t& block);
}  // namespace dispatch
