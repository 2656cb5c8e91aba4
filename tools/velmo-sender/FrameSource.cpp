/*
 * Picks one input from the options and hands out its frames. Given payloads win over a path, and a
 * path over the test pattern; a FIFO or "-" becomes a FrameStream. Indexed sources are read
 * through has(), at() and copyHead(), which change nothing here, so connections can share them. A
 * stream's frames arrive through its callbacks instead and are cut up by split().
 */
#include "tools/velmo-sender/FrameSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/camera-client/FrameStamp.h"

namespace velmo::sender {

std::unique_ptr<FrameSource> FrameSource::make(const SenderOptions& options, std::string* error, std::string* note) {
  std::unique_ptr<FrameSource> source(new FrameSource());
  if (options.payloads) {
    source->usePayloads_ = true;
    source->payloads_ = *options.payloads;
    // An empty list must not loop: with loop_ false, has() answers false even for index 0, so a
    // caller that asks it first never reaches the modulo by zero in at().
    source->loop_ = options.loopPayloads && !source->payloads_.empty();
    source->description_ =
        std::to_string(source->payloads_.size()) + " given payloads" + (source->loop_ ? ", looping" : ", each once");
    return source;
  }
  // A FIFO is a stream like standard input: opened without waiting for a
  // writer, and read by the stream's reader, which stop() wakes.
  int fifo = -1;
  if (!options.framePath.empty() && options.framePath != "-") {
    // O_NONBLOCK lets the open return with no writer present, and O_NOCTTY keeps a terminal's path
    // from becoming the controlling terminal. Anything but a FIFO is closed again and left to
    // FrameFile below.
    fifo = ::open(options.framePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat info {};
    if (fifo >= 0 && (fstat(fifo, &info) != 0 || !S_ISFIFO(info.st_mode))) {
      ::close(fifo);
      fifo = -1;
    }
  }
  if (options.framePath == "-" || fifo >= 0) {
    // A FIFO's own descriptor comes first, then frameInputFd unless negative, then standard input.
    // Only the FIFO is kept in fifo_ and closed by the destructor.
    const int fd = fifo >= 0 ? fifo : options.frameInputFd >= 0 ? options.frameInputFd : STDIN_FILENO;
    const std::string name = fifo >= 0 ? "FIFO '" + options.framePath + "'" : "standard input";
    source->fifo_ = fifo;
    source->stream_ = std::make_unique<FrameStream>(fd, name, FramePacer::paceFor(options));
    source->stamp_ = options.stampFrames.value_or(false);
    source->description_ = "raw UYVY or Y4M frames from " + name + " until it ends";
  } else if (!options.framePath.empty()) {
    source->file_ = camera::FrameFile::open(options.framePath, options.maxY4mFrames, error, note);
    if (!source->file_) return nullptr;
    source->stamp_ = options.stampFrames.value_or(false);
    source->description_ = source->file_->description() + ", looping";
  } else {
    source->pattern_ = std::make_unique<TestPattern>();
    source->stamp_ = options.stampFrames.value_or(true);
    source->description_ = "moving 2vuy test pattern 1280x720";
  }
  if (source->stamp_) source->description_ += ", stamped";
  return source;
}

FrameSource::~FrameSource() {
  stream_.reset();
  if (fifo_ >= 0) ::close(fifo_);
}

bool FrameSource::copyHead(std::uint64_t index, const Pieces& pieces, std::vector<std::uint8_t>* out) const {
  // The index wraps over the file: with 10 frames, index 23 copies the top of frame 3.
  if (file_) {
    out->resize(pieces.head.size());
    return file_->copyFrame(static_cast<std::size_t>(index % file_->frameCount()), 0, *out);
  }
  out->assign(pieces.head.begin(), pieces.head.end());
  return true;
}

std::optional<std::string> FrameSource::lost() const {
  if (!file_) return std::nullopt;
  return file_->shrunk();
}

bool FrameSource::has(std::uint64_t index) const {
  if (!usePayloads_) return true;
  return loop_ || index < payloads_.size();
}

FrameSource::Pieces FrameSource::at(std::uint64_t index) const {
  if (usePayloads_) {
    const auto& payload = payloads_[static_cast<std::size_t>(index % payloads_.size())];
    return {{}, payload, false};
  }
  if (pattern_) return {pattern_->head(), pattern_->body(index), stamp_};
  return split(file_->frame(static_cast<std::size_t>(index % file_->frameCount())));
}

FrameSource::Pieces FrameSource::split(std::span<const std::uint8_t> frame) const {
  // The frame must hold at least headBytes bytes; first() and subspan() require it.
  const std::size_t headBytes = TestPattern::kBytesPerRow * camera::FrameStamp::kReservedRows;
  return {frame.first(headBytes), frame.subspan(headBytes), stamp_};
}

}  // namespace velmo::sender
