#pragma once
// The PipeWire consumer of the benchmarks: a pw_stream in this process that
// takes UYVY 1280 x 720 from one node, reads the sender's stamp out of every
// buffer on arrival and gives the buffer straight back. The latencies, stamp
// to arrival, are gathered in a Latencies that the caller owns.

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace velmo::bench {

// Frames counted and stamps' latencies (milliseconds) gathered from the
// consumer's thread; read from any thread.
class Latencies {
 public:
  void add(std::span<const std::uint8_t> frame, std::size_t stride, std::uint64_t arrival);
  void reset();
  std::vector<double> take();
  std::uint64_t frames() const { return frames_.load(); }
  std::uint64_t stamped() const { return stamped_.load(); }

 private:
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> stamped_{0};
  std::mutex lock_;
  std::vector<double> millis_;  // guarded by lock_
};

class StampConsumer {
 public:
  // Connects to the node named `targetNode`; buffers go to `latencies`.
  StampConsumer(const std::string& targetNode, Latencies& latencies);
  ~StampConsumer();
  StampConsumer(const StampConsumer&) = delete;
  StampConsumer& operator=(const StampConsumer&) = delete;

 private:
  void process();  // on the loop's thread

  Latencies& latencies_;
  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;  // under the loop's lock
};

}  // namespace velmo::bench
