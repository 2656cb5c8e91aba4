#pragma once
// Reads a PipeWire consumer's frames (UyvyConsumer: whole 1280 x 720 UYVY
// frames on its standard output) on a thread of its own, as fast as they
// come, and notes for each when it arrived and the sender's stamp it carries.
// pictures_ is guarded by lock_; the consumer is read only by the thread.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/clients/ShownFrames.h"
#include "tests/tools/velmo-pipewire/ChildProcess.h"

namespace velmo::test {

class ConsumerRecorder {
 public:
  explicit ConsumerRecorder(ChildProcess& consumer);
  ~ConsumerRecorder();  // stop()
  ConsumerRecorder(const ConsumerRecorder&) = delete;
  ConsumerRecorder& operator=(const ConsumerRecorder&) = delete;

  void stop();
  std::vector<ShownPicture> pictures() const;
  // When the first stamped frame arrived, if one did.
  bool waitForLive(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point* when = nullptr) const;

 private:
  void read();

  ChildProcess& consumer_;
  mutable std::mutex lock_;
  std::vector<ShownPicture> pictures_;
  std::atomic<bool> reading_{true};
  std::thread reader_;
};

}  // namespace velmo::test
