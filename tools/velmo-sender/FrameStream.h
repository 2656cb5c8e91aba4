#pragma once
// Frames from a stream that can be read only once, such as standard input
// fed by `ffmpeg ... -f rawvideo -`: raw UYVY or, when it begins with
// "YUV4MPEG2 ", Y4M in the colour spaces FrameFile takes. A reader thread
// reads ahead into a small bounded queue, so that a slow or bursty producer
// never delays a tick; a pacer thread takes one frame per tick of its pace
// (FramePacer: the rate, with jitter and bursts if asked; unpaced, as soon
// as one is read) and hands it to `publish`, which
// gives the same frame to every client. When the input ends, or holds
// something that is not a frame, `ended` is called once, after the last
// frame was published.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/velmo-sender/FramePacer.h"

namespace velmo::sender {

class FrameStream {
 public:
  using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;  // one '2vuy' frame
  struct End {
    bool failed = false;       // false: the input ended cleanly after a whole frame
    std::string message;       // what happened, for the log or standard error
    std::uint64_t frames = 0;  // whole frames read
  };
  struct Callbacks {
    std::function<void(Frame)> publish;           // on the pacer thread
    std::function<void(const End&)> ended;        // on the pacer thread, once, last
    std::function<void(const std::string&)> log;  // on the reader thread
  };
  static constexpr std::size_t kReadAhead = 3;  // frames read but not yet published

  // Reads `fd` (not closed here); `name` is what messages call it.
  FrameStream(int fd, std::string name, FramePacer::Pace pace);
  ~FrameStream();  // stop()
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  bool start(Callbacks callbacks, std::string* error);
  // Stops both threads, even while the reader waits for input; `ended` is
  // not called if it was not yet.
  void stop();
  const std::string& name() const { return name_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { whole, ended, stopped, failed };

  void readLoop();
  void paceLoop();
  // Reads exactly `size` bytes unless the input ends or fails first; *got says how many arrived.
  Outcome readFully(std::uint8_t* out, std::size_t size, std::size_t* got);
  Outcome readLine(std::string* line, std::size_t limit, bool* tooLong);
  bool push(Frame frame);  // false when stopping
  void finish(End end);

  const int fd_;
  const std::string name_;
  const FramePacer::Pace pace_;
  int wakeFd_ = -1;  // an eventfd that stop() signals, so that a blocked read returns
  Callbacks callbacks_;
  std::thread reader_;
  std::thread pacer_;
  int readError_ = 0;  // reader thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> queue_;  // guarded by mutex_
  bool ended_ = false;       // guarded by mutex_: the reader has finished
  End end_;                  // guarded by mutex_; meaningful once ended_
  bool stopping_ = false;    // guarded by mutex_
};

}  // namespace velmo::sender
