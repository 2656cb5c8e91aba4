// Serial, concurrent and main queues.

#include <array>
#include <cassert>
#include <deque>
#include <future>
#include <string>

#include "common/Mutex.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/impl/DispatchClock.h"
#include "platform/dispatch/impl/RunLoopCore.h"
#include "platform/dispatch/impl/Scheduler.h"
#include "platform/dispatch/impl/StepWork.h"
#include "platform/dispatch/impl/WorkerPool.h"

namespace {
// Null on a thread that is running no queue's block. It answers dispatch_queue_get_label for a
// null queue and lets sync() recognise a call from the main queue.
thread_local dispatch_queue_s* tlsCurrentQueue = nullptr;

// Marks the queue whose block runs on this thread for the block's duration.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(dispatch_queue_s* queue) : saved_(tlsCurrentQueue) { tlsCurrentQueue = queue; }
  ~CurrentQueueScope() { tlsCurrentQueue = saved_; }

 private:
  // Scopes nest: a dispatch_sync made inside another queue's block changes the current queue, and
  // the outer one must be current again afterwards.
  dispatch_queue_s* saved_;
};

// A dispatch_sync caller waiting for its turn on a serial queue.
struct SyncTurn {
  velmo::Mutex lock;
  velmo::ConditionVariable granted;
  bool isGranted GUARDED_BY(lock) = false;
};

}  // namespace

// Work posted elsewhere captures shared_from_this(), so a queue whose last outside handle is
// dropped lives on until that work has run.
struct dispatch_queue_s : std::enable_shared_from_this<dispatch_queue_s> {
  enum class Kind { serial, concurrent, main };
  dispatch_queue_s(std::string label, Kind kind, dispatch_qos_class_t qos)
      : label(std::move(label)), kind(kind), qos(qos) {}

  const std::string label;
  const Kind kind;
  const dispatch_qos_class_t qos;

  // Serial queues only. One owner at a time runs blocks: a pool worker
  // draining the queue, or a dispatch_sync caller. All guarded by lock.
  struct Item {
    dispatch_block_t block;
    SyncTurn* turn = nullptr;  // set for a waiting dispatch_sync
  };
  velmo::Mutex lock;
  std::deque<Item> items GUARDED_BY(lock);
  // Set by whoever finds it false, and cleared only when items is empty. In between it stays true
  // while ownership moves from one worker or caller to the next, so two blocks never overlap.
  bool owned GUARDED_BY(lock) = false;

  void async(dispatch_block_t block) {
    switch (kind) {
      case Kind::main:  // the run loop tracks it for a stepping test clock
        dispatch::RunLoopCore::main()->perform([self = shared_from_this(), block = std::move(block)] {
          CurrentQueueScope scope(self.get());
          block();
        });
        return;
      case Kind::concurrent:
        dispatch::WorkerPool::shared().post(qos, [self = shared_from_this(),
                                                  block = dispatch::StepWork::track(std::move(block))] {
          CurrentQueueScope scope(self.get());
          block();
        });
        return;
      case Kind::serial: {
        {
          velmo::MutexLock guard(lock);
          items.push_back(Item{dispatch::StepWork::track(std::move(block))});
          // The present owner will reach the item, either in its drain loop or through endTurn, so
          // a second worker must not be posted.
          if (owned) return;
          owned = true;
        }
        scheduleDrain();
        return;
      }
    }
  }

  // Runs the block on the calling thread if the queue is serial and has no owner. It never waits
  // for a turn; on false the block has not been run and is still the caller's to deal with.
  bool runIfIdle(const dispatch_block_t& block) {
    if (kind != Kind::serial) return false;
    {
      velmo::MutexLock guard(lock);
      if (owned) return false;
      owned = true;
    }
    {
      CurrentQueueScope scope(this);
      block();
    }
    // Items added while the block ran found the queue owned and posted no worker, so the turn has
    // to end here for them to be drained.
    endTurn();
    return true;
  }

  void sync(const dispatch_block_t& block) {
    switch (kind) {
      case Kind::concurrent: {
        // A concurrent queue has no turn to wait for: the block runs at once on the caller's
        // thread, beside whatever else the queue is running.
        CurrentQueueScope scope(this);
        block();
        return;
      }
      case Kind::main: {
        auto core = dispatch::RunLoopCore::main();
        assert(!(tlsCurrentQueue == this) && "dispatch_sync on the main queue from the main queue deadlocks");
        std::promise<void> done;
        core->perform([this, &block, &done] {
          CurrentQueueScope scope(this);
          block();
          done.set_value();
        });
        // Holds this frame until the block has run, which is what allows block to be captured by
        // reference above.
        done.get_future().wait();
        return;
      }
      case Kind::serial:
        break;
    }
    SyncTurn turn;
    bool mustWait = false;
    {
      velmo::MutexLock guard(lock);
      mustWait = owned;
      if (owned) {
        // The item carries no block: it only marks the caller's place in line behind earlier async
        // blocks. The caller runs its own block on its own thread once granted.
        items.push_back(Item{nullptr, &turn});
      } else {
        owned = true;
      }
    }
    if (mustWait) {
      velmo::MutexLock guard(turn.lock);
      // The predicate covers a grant that arrives before the wait begins, as well as spurious
      // wakeups.
      turn.granted.wait(turn.lock, [&]() REQUIRES(turn.lock) { return turn.isGranted; });
    }
    {
      // On both paths this thread now owns the queue: owned was set above, or drain left it set
      // when it granted the turn.
      CurrentQueueScope scope(this);
      block();
    }
    endTurn();
  }

 private:
  // By the queue's owner when its turn ends: the queue is free again when
  // nothing waits, else a worker drains what came meanwhile.
  void endTurn() {
    {
      velmo::MutexLock guard(lock);
      // The test and the clearing share one lock section. Were they split, an async() in between
      // would see the queue owned, post no worker, and leave its block stranded.
      if (items.empty()) {
        owned = false;
        return;
      }
    }
    scheduleDrain();
  }

  // Called with `owned` set for the drain, after letting go of the lock so
  // that the worker taking the drain does not block on it at once.
  void scheduleDrain() {
    dispatch::WorkerPool::shared().post(qos, [self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    // A bounded batch, then the worker goes back to the pool so that other
    // queues get their turn.
    for (int ran = 0; ran < 64; ++ran) {
      // Taken out under the lock but run without it, so a block may dispatch_async to its own
      // queue. Being local to the loop, it releases the block's captures before the next item is
      // fetched.
      Item item;
      {
        velmo::MutexLock guard(lock);
        if (items.empty()) {
          owned = false;
          return;
        }
        item = std::move(items.front());
        items.pop_front();
      }
      if (item.turn) {
        // Ownership passes to the waiting dispatch_sync caller.
        velmo::MutexLock guard(item.turn->lock);
        item.turn->isGranted = true;
        // Notified with the lock held: the turn lives on the waiter's stack, and the waiter cannot
        // leave wait() and destroy it until the guard lets go.
        item.turn->granted.notifyOne();
        // Returns with owned still true; the granted caller ends the turn itself, and the
        // remaining items wait for that.
        return;
      }
      CurrentQueueScope scope(this);
      item.block();
    }
    // Reached only after 64 blocks without a sync turn. With 100 queued, this drain runs 64 and
    // posts another, which runs 36 and then finds the queue empty.
    endTurn();
  }
};

namespace {
const dispatch_queue_attr_s concurrentAttr{true, QOS_CLASS_UNSPECIFIED};

// Accepts both the older priority constants and the QoS classes. QOS_CLASS_DEFAULT has no case of
// its own and gets its answer from the default branch, like unknown values.
dispatch_qos_class_t qosForIdentifier(long identifier) {
  switch (identifier) {
    case DISPATCH_QUEUE_PRIORITY_HIGH:
      return QOS_CLASS_USER_INITIATED;
    case DISPATCH_QUEUE_PRIORITY_DEFAULT:
      return QOS_CLASS_DEFAULT;
    case DISPATCH_QUEUE_PRIORITY_LOW:
      return QOS_CLASS_UTILITY;
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
      return QOS_CLASS_BACKGROUND;
    case QOS_CLASS_USER_INTERACTIVE:
    case QOS_CLASS_USER_INITIATED:
    case QOS_CLASS_UTILITY:
    case QOS_CLASS_BACKGROUND:
      return static_cast<dispatch_qos_class_t>(identifier);
    default:
      return QOS_CLASS_DEFAULT;
  }
}

const char* globalLabel(dispatch_qos_class_t qos) {
  switch (qos) {
    case QOS_CLASS_USER_INTERACTIVE:
      return "com.apple.root.user-interactive-qos";
    case QOS_CLASS_USER_INITIATED:
      return "com.apple.root.user-initiated-qos";
    case QOS_CLASS_UTILITY:
      return "com.apple.root.utility-qos";
    case QOS_CLASS_BACKGROUND:
      return "com.apple.root.background-qos";
    default:
      return "com.apple.root.default-qos";
  }
}
}  // namespace

const dispatch_queue_attr_t DISPATCH_QUEUE_CONCURRENT = &concurrentAttr;

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr, dispatch_qos_class_t qos,
                                                              int) {
  // Attributes are few and immutable: one per combination, kept for the
  // process's life.
  static const dispatch_queue_attr_s table[2][6] = {{{false, QOS_CLASS_UNSPECIFIED},
                                                     {false, QOS_CLASS_BACKGROUND},
                                                     {false, QOS_CLASS_UTILITY},
                                                     {false, QOS_CLASS_DEFAULT},
                                                     {false, QOS_CLASS_USER_INITIATED},
                                                     {false, QOS_CLASS_USER_INTERACTIVE}},
                                                    {{true, QOS_CLASS_UNSPECIFIED},
                                                     {true, QOS_CLASS_BACKGROUND},
                                                     {true, QOS_CLASS_UTILITY},
                                                     {true, QOS_CLASS_DEFAULT},
                                                     {true, QOS_CLASS_USER_INITIATED},
                                                     {true, QOS_CLASS_USER_INTERACTIVE}}};
  // A null attribute means serial, as in dispatch_queue_create.
  const int row = attr && attr->concurrent ? 1 : 0;
  for (const auto& entry : table[row]) {
    if (entry.qos == qos) return &entry;
  }
  // An unlisted class falls back to the unspecified entry of the same row, so the serial or
  // concurrent choice survives.
  return &table[row][0];
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  auto kind = attr && attr->concurrent ? dispatch_queue_s::Kind::concurrent : dispatch_queue_s::Kind::serial;
  // std::string must not be built from a null pointer, hence the empty label.
  return std::make_shared<dispatch_queue_s>(label ? label : "", kind, attr ? attr->qos : QOS_CLASS_UNSPECIFIED);
}

dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long) {
  static const dispatch_qos_class_t classes[] = {QOS_CLASS_USER_INTERACTIVE, QOS_CLASS_USER_INITIATED,
                                                 QOS_CLASS_DEFAULT, QOS_CLASS_UTILITY, QOS_CLASS_BACKGROUND};
  // Never destroyed: worker threads use them until the process is gone.
  static const auto& queues = *[] {
    auto* made = new std::array<dispatch_queue_t, 5>();
    for (std::size_t i = 0; i < made->size(); ++i) {
      (*made)[i] =
          std::make_shared<dispatch_queue_s>(globalLabel(classes[i]), dispatch_queue_s::Kind::concurrent, classes[i]);
    }
    return made;
  }();
  const dispatch_qos_class_t qos = qosForIdentifier(identifier);
  for (std::size_t i = 0; i < 5; ++i) {
    if (classes[i] == qos) return queues[i];
  }
  // Index 2 is the default class. The loop finds a match for every class qosForIdentifier returns,
  // so this is only a fallback.
  return queues[2];
}

dispatch_queue_t dispatch_get_main_queue() {
  static const auto* queue =
      new dispatch_queue_t(std::make_shared<dispatch_queue_s>("com.apple.main-thread", dispatch_queue_s::Kind::main,
                                                              QOS_CLASS_USER_INTERACTIVE));
  return *queue;
}

const char* dispatch_queue_get_label(const dispatch_queue_t& queue) {
  // A null queue asks for the current one. The returned text belongs to the queue and is valid
  // only while the queue lives.
  dispatch_queue_s* q = queue ? queue.get() : tlsCurrentQueue;
  return q ? q->label.c_str() : "";
}

dispatch_qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue, int* relativePriority) {
  // Relative priorities are not stored when attributes are made, so zero is reported.
  if (relativePriority) *relativePriority = 0;
  return queue ? queue->qos : QOS_CLASS_UNSPECIFIED;
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
  assert(queue && block);
  queue->async(std::move(block));
}

void dispatch_sync(const dispatch_queue_t& queue, const dispatch_block_t& block) {
  assert(queue && block);
  queue->sync(block);
}

dispatch_time_t dispatch_time(dispatch_time_t when, std::int64_t deltaNanos) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  const std::int64_t base = static_cast<std::int64_t>(when == DISPATCH_TIME_NOW ? dispatch::clockNow() : when);
  const std::int64_t result = base + deltaNanos;
  // Zero would read as DISPATCH_TIME_NOW, and a negative value cast to unsigned as a time far
  // ahead. A base of 100 with a delta of -500 gives -400 and becomes 1, a moment long past.
  return result <= 0 ? 1 : static_cast<dispatch_time_t>(result);
}

void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block) {
  assert(queue && block);
  // Such a deadline never comes, so the block is dropped without being run.
  if (when == DISPATCH_TIME_FOREVER) return;
  const dispatch_time_t deadline = when == DISPATCH_TIME_NOW ? dispatch::clockNow() : when;
  // The scheduler only hands the block over at the deadline; on a serial queue it still waits
  // behind earlier items. The block is moved out of the callback, which is therefore good for one
  // run.
  dispatch::Scheduler::shared().schedule(deadline, [queue, block = std::move(block)]() mutable {
    queue->async(std::move(block));
  });
}

namespace dispatch {
dispatch_queue_s* currentQueue() { return tlsCurrentQueue; }
bool runIfIdle(const dispatch_queue_t& queue, const dispatch_block_t& block) { return queue->runIfIdle(block); }
}  // namespace dispatch
