/*
 * Turns a byte stream into whole frames on one thread and publishes them at a set pace on another.
 * The reader tells Y4M from raw input by the first ten bytes, fills buffers through readFully()
 * and readLine(), and hands each frame to push(), which waits while the queue is full. The pacer
 * waits for its due time, then takes the front frame and publishes it. Both threads and stop()
 * share the queue and its flags under mutex_ and wake each other through changed_; an eventfd
 * reaches the reader while it is blocked in poll().
 */
#include "tools/velmo-sender/FrameStream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "tools/camera-client/FrameFile.h"

namespace velmo::sender {
namespace {

constexpr std::string_view kY4mSignature = "YUV4MPEG2 ";
constexpr std::size_t kMaxY4mLine = camera::FrameFile::kMaxY4mLine;  // the bound of Y4M files, for streams too

}  // namespace

FrameStream::FrameStream(int fd, std::string name, FramePacer::Pace pace)
    : fd_(fd), name_(std::move(name)), pace_(pace) {}

FrameStream::~FrameStream() { stop(); }

bool FrameStream::start(Callbacks callbacks, std::string* error) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    if (error != nullptr) *error = std::string("cannot create an eventfd: ") + std::strerror(errno);
    return false;
  }
  // The threads read callbacks_ and wakeFd_ without a lock, so both must be set before either
  // thread starts.
  callbacks_ = std::move(callbacks);
  reader_ = std::thread([this] { readLoop(); });
  pacer_ = std::thread([this] { paceLoop(); });
  return true;
}

void FrameStream::stop() {
  {
    // Set under the mutex, so that a thread cannot test the flag, miss the change and sleep
    // through the notification. It is never cleared: a stopped stream does not run again, and a
    // second call returns at once.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  }
  // A callback must not call stop(), as its thread would join itself. The eventfd is closed only
  // after both joins, because the reader polls it until then.
  if (reader_.joinable()) reader_.join();
  if (pacer_.joinable()) pacer_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

FrameStream::Outcome FrameStream::readFully(std::uint8_t* out, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      readError_ = errno;
      return Outcome::failed;
    }
    // Checked before the input, so a stop wins over bytes already waiting. Nothing reads the
    // eventfd, so once signalled it ends later calls too.
    if (fds[1].revents != 0) return Outcome::stopped;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, out + *got, size - *got);
    if (n == 0) return Outcome::ended;
    if (n < 0) {
      // A non-blocking FIFO can give EAGAIN; going round again waits in poll() for more input.
      if (errno == EINTR || errno == EAGAIN) continue;
      readError_ = errno;
      return Outcome::failed;
    }
    *got += static_cast<std::size_t>(n);
  }
  return Outcome::whole;
}

// Byte by byte, so that nothing after the newline is consumed; Y4M lines are short.
FrameStream::Outcome FrameStream::readLine(std::string* line, std::size_t limit, bool* tooLong) {
  line->clear();
  *tooLong = false;
  for (;;) {
    std::uint8_t c = 0;
    std::size_t got = 0;
    const Outcome outcome = readFully(&c, 1, &got);
    if (outcome != Outcome::whole) return outcome;
    if (c == '\n') return Outcome::whole;
    // A line of exactly `limit` bytes passes if the newline comes next; one more byte fails.
    // readError_ is not set here, so callers test tooLong before they report a failed read.
    if (line->size() == limit) {
      *tooLong = true;
      return Outcome::failed;
    }
    line->push_back(static_cast<char>(c));
  }
}

bool FrameStream::push(Frame frame) {
  std::unique_lock lock(mutex_);
  // With three frames queued, the reader waits here until the pacer takes one or stop() is called.
  changed_.wait(lock, [&] { return stopping_ || queue_.size() < kReadAhead; });
  if (stopping_) return false;
  queue_.push_back(std::move(frame));
  lock.unlock();
  changed_.notify_all();
  return true;
}

void FrameStream::finish(End end) {
  {
    std::lock_guard lock(mutex_);
    // Frames may still be queued; paceLoop() acts on ended_ only once the queue is empty.
    ended_ = true;
    end_ = std::move(end);
  }
  changed_.notify_all();
}

void FrameStream::readLoop() {
  std::uint64_t frames = 0;
  auto failed = [&](std::string message) { finish({true, std::move(message), frames}); };
  auto readFailure = [&] { return name_ + " could not be read: " + std::strerror(readError_); };

  auto first = std::make_shared<std::vector<std::uint8_t>>(camera::FrameFile::kFrameBytes);
  std::size_t got = 0;
  Outcome outcome = readFully(first->data(), kY4mSignature.size(), &got);
  if (outcome == Outcome::stopped) return;
  if (outcome == Outcome::failed) return failed(readFailure());
  if (got == 0) return failed(name_ + " ended before its first frame (no bytes at all)");
  const bool isY4m = got == kY4mSignature.size() &&
                     std::string_view(reinterpret_cast<const char*>(first->data()), got) == kY4mSignature;

  if (!isY4m) {
    if (callbacks_.log) callbacks_.log("reading raw UYVY 1280x720 frames from " + name_);
    // The bytes read for the signature are the start of frame 1, so the next read continues at
    // offset 10. If the input ended within those 10 bytes, that read is skipped and the short
    // frame is reported below.
    std::size_t have = got;
    auto frame = std::move(first);
    for (;;) {
      if (outcome == Outcome::whole) {
        outcome = readFully(frame->data() + have, frame->size() - have, &got);
        have += got;
      }
      if (outcome == Outcome::stopped) return;
      if (outcome == Outcome::failed) return failed(readFailure());
      if (have == frame->size()) {
        if (!push(std::move(frame))) return;
        ++frames;
        frame = std::make_shared<std::vector<std::uint8_t>>(camera::FrameFile::kFrameBytes);
        have = 0;
        outcome = Outcome::whole;
        continue;
      }
      // The input ended.
      if (have == 0 && frames > 0) {
        return finish({false, name_ + " ended after " + std::to_string(frames) + " frames", frames});
      }
      return failed(name_ + " ended in the middle of frame " + std::to_string(frames + 1) + ": " +
                    std::to_string(have) + " of " + std::to_string(camera::FrameFile::kFrameBytes) + " bytes (after " +
                    std::to_string(frames) + " whole frames)");
    }
  }

  const std::string what = "Y4M input on " + name_;
  std::string header;
  bool tooLong = false;
  outcome = readLine(&header, kMaxY4mLine, &tooLong);
  if (outcome == Outcome::stopped) return;
  if (tooLong) return failed(what + " has a header line longer than " + std::to_string(kMaxY4mLine) + " bytes");
  if (outcome == Outcome::failed) return failed(readFailure());
  if (outcome == Outcome::ended) return failed(what + " has no complete header line");
  std::string why;
  const auto format = camera::FrameFile::parseY4mHeader(header, &why);
  if (!format) return failed(what + " " + why);
  if (callbacks_.log) callbacks_.log("reading Y4M C" + format->colourSpace + " 1280x720 frames from " + name_);

  // Reused for each frame, unlike the converted frame, which is allocated anew because it is
  // shared after push().
  std::vector<std::uint8_t> planes(format->planeBytes);
  std::string line;
  for (;;) {
    outcome = readLine(&line, kMaxY4mLine, &tooLong);
    if (outcome == Outcome::stopped) return;
    if (tooLong)
      return failed(what + ": frame header " + std::to_string(frames + 1) + " is longer than " +
                    std::to_string(kMaxY4mLine) + " bytes");
    if (outcome == Outcome::failed) return failed(readFailure());
    if (outcome == Outcome::ended) {
      // readLine() leaves a partial line in place, so an empty one means the input stopped at a
      // frame boundary.
      if (!line.empty()) return failed(what + " ended in the header of frame " + std::to_string(frames + 1));
      if (frames == 0) return failed(what + " ended before its first frame");
      return finish({false, name_ + " ended after " + std::to_string(frames) + " frames", frames});
    }
    // Only the prefix counts; any parameters after FRAME are ignored.
    if (line.rfind("FRAME", 0) != 0) {
      return failed(what + ": expected FRAME at frame " + std::to_string(frames + 1));
    }
    outcome = readFully(planes.data(), planes.size(), &got);
    if (outcome == Outcome::stopped) return;
    if (outcome == Outcome::failed) return failed(readFailure());
    if (outcome == Outcome::ended) {
      return failed(what + " ended in the middle of frame " + std::to_string(frames + 1) + ": " + std::to_string(got) +
                    " of " + std::to_string(planes.size()) + " bytes (after " + std::to_string(frames) +
                    " whole frames)");
    }
    auto frame = std::make_shared<std::vector<std::uint8_t>>(camera::FrameFile::kFrameBytes);
    camera::FrameFile::convertY4m(*format, planes.data(), frame->data());
    if (!push(std::move(frame))) return;
    ++frames;
  }
}

void FrameStream::paceLoop() {
  FramePacer pacer(pace_, std::random_device{}());
  pacer.start(Clock::now());
  for (;;) {
    Frame frame;
    {
      std::unique_lock lock(mutex_);
      // Only stop() cuts this wait short: a frame that arrives early stays queued until its tick.
      // A due time already past returns at once.
      if (pacer.paced()) changed_.wait_until(lock, pacer.due(), [&] { return stopping_; });
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty() || ended_; });
      if (stopping_) return;
      if (queue_.empty()) {
        // Copied so that the callback runs without the mutex held.
        const End end = end_;
        lock.unlock();
        callbacks_.ended(end);
        return;
      }
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    callbacks_.publish(std::move(frame));
    // A late input puts the pacer behind; it then starts afresh.
    pacer.sent(Clock::now());
  }
}

}  // namespace velmo::sender
