#include "platform/dispatch/impl/WorkerPool.h"

#include <algorithm>
#include <array>
#include <deque>
#include <thread>

#include "common/Mutex.h"

namespace dispatch {
namespace {

constexpr int kBands = 3;  // interactive/initiated, default/unspecified, utility/background

int bandOf(dispatch_qos_class_t qos) {
  if (qos >= QOS_CLASS_USER_INITIATED) return 0;
  if (qos >= QOS_CLASS_DEFAULT || qos == QOS_CLASS_UNSPECIFIED) return 1;
  return 2;
}

class Pool {
 public:
  Pool() {
    // Enough threads that a few blocked ones (a dispatch_sync waiting for a
    // busy queue) never stall the rest.
    unsigned count = std::max(8u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) std::thread([this] { work(); }).detach();
  }
  void post(dispatch_qos_class_t qos, std::function<void()> job) {
    bool wake = false;
    {
      velmo::MutexLock guard(lock_);
      bands_[bandOf(qos)].push_back(std::move(job));
      wake = idle_ > 0;
    }
    // Woken outside the lock: a worker woken under it would first block on
    // the lock still held here, and be woken a second time.
    if (wake) ready_.notifyOne();
  }

 private:
  void work() {
    velmo::MutexLock guard(lock_);
    for (;;) {
      auto band = std::find_if(bands_.begin(), bands_.end(), [](auto& b) { return !b.empty(); });
      if (band == bands_.end()) {
        ++idle_;
        ready_.wait(lock_);
        --idle_;
        continue;
      }
      auto job = std::move(band->front());
      band->pop_front();
      {
        velmo::MutexUnlock unlocked(lock_);
        job();
        job = nullptr;  // release what the job captured before waiting again
      }
    }
  }
  velmo::Mutex lock_;
  velmo::ConditionVariable ready_;
  std::array<std::deque<std::function<void()>>, kBands> bands_ GUARDED_BY(lock_);
  unsigned idle_ GUARDED_BY(lock_) = 0;  // workers waiting for a job
};

}  // namespace

WorkerPool& WorkerPool::shared() {
  static WorkerPool instance;
  return instance;
}

void WorkerPool::post(dispatch_qos_class_t qos, std::function<void()> job) {
  static Pool* pool = new Pool();  // worker threads outlive static destruction
  pool->post(qos, std::move(job));
}

}  // namespace dispatch
