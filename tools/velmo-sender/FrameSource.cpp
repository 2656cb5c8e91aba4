#include "tools/velmo-sender/FrameSource.h"

#include <unistd.h>

#include "tools/camera-client/FrameStamp.h"

namespace velmo::sender {

std::unique_ptr<FrameSource> FrameSource::make(const SenderOptions& options, std::string* error, std::string* note) {
  std::unique_ptr<FrameSource> source(new FrameSource());
  if (options.payloads) {
    source->usePayloads_ = true;
    source->payloads_ = *options.payloads;
    source->loop_ = options.loopPayloads && !source->payloads_.empty();
    source->description_ = std::to_string(source->payloads_.size()) + " given payloads" +
                           (source->loop_ ? ", looping" : ", each once");
    return source;
  }
  if (options.framePath == "-") {
    const int fd = options.frameInputFd >= 0 ? options.frameInputFd : STDIN_FILENO;
    source->stream_ = std::make_unique<FrameStream>(fd, "standard input", FramePacer::paceFor(options));
    source->stamp_ = options.stampFrames.value_or(false);
    source->description_ = "raw UYVY or Y4M frames from standard input until it ends";
  } else if (!options.framePath.empty()) {
    source->file_ = FrameFile::open(options.framePath, options.maxY4mFrames, error, note);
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
  const std::size_t headBytes = TestPattern::kBytesPerRow * FrameStamp::kReservedRows;
  return {frame.first(headBytes), frame.subspan(headBytes), stamp_};
}

}  // namespace velmo::sender
