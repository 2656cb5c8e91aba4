#pragma once
// A PipeWire consumer of a node inside the test's own process, a stream as
// applications make one, that never gives back a buffer it got: the
// consumer that would starve every other one of a node that waits for its
// buffers. Its frames are counted, not read.
//
// Threads: made and destroyed by the test's thread; the data thread of its
// own thread loop receives the buffers and owns kept_.

#include <pipewire/pipewire.h>

#include <atomic>
#include <set>
#include <string>

namespace velmo::test {

class KeepingConsumer {
 public:
  // Connects to the node named `node`, asking for UYVY 1280 x 720 at `framesPerSecond`.
  KeepingConsumer(const std::string& node, int framesPerSecond);
  ~KeepingConsumer();
  KeepingConsumer(const KeepingConsumer&) = delete;
  KeepingConsumer& operator=(const KeepingConsumer&) = delete;

  int frames() const { return frames_.load(); }   // buffers received
  int kept() const { return keptCount_.load(); }  // distinct buffers it holds

 private:
  void process();

  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;  // under the loop's lock
  std::set<pw_buffer*> kept_;
  std::atomic<int> frames_{0};
  std::atomic<int> keptCount_{0};
};

}  // namespace velmo::test
