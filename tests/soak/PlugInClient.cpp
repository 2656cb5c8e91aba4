#include "tests/soak/PlugInClient.h"

#include <string_view>

#include "platform/corevideo/CVPixelBuffer.h"

namespace velmo::soak {
namespace {

using Clock = std::chrono::steady_clock;

// The two ends of a tick that queues nothing.
constexpr std::string_view kEmptyTick = "DrexVideoData: fillFrame data length 0";
constexpr std::string_view kFullQueue = "DrexVideo: Queue is full, bailing out";

}  // namespace

std::unique_ptr<PlugInClient> PlugInClient::load(const std::string& folder, std::string* error) {
  auto source = std::make_unique<camera::PlugInCameraSource>(folder);
  if (source->cameras().size() != 1) {
    *error = "expected one plug-in camera in " + folder + ", found " + std::to_string(source->cameras().size());
    for (const auto& message : source->messages()) *error += "; " + message;
    return nullptr;
  }
  if (!source->select(source->cameras().front(), error)) return nullptr;
  return std::unique_ptr<PlugInClient>(new PlugInClient(std::move(source)));
}

bool PlugInClient::start(std::string* error) {
  // Sample numbers run on across a stop; a gap is only looked for within one start.
  lastSequence_.reset();
  return source_->start(error);
}

bool PlugInClient::stop(std::string* error) {
  const bool stopped = source_->stop(error);
  // What the last ticks queued is the client's to take and let go.
  while (auto sample = source_->nextSample(std::chrono::milliseconds(0))) count(*sample);
  tallyLog();
  return stopped;
}

bool PlugInClient::stream(Clock::time_point until, std::string* error) {
  auto lastSample = Clock::now();
  auto lastTally = lastSample;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return true;
    if (now - lastTally >= std::chrono::seconds(1)) {
      tallyLog();
      lastTally = now;
    }
    const auto slice = std::min<Clock::duration>(until - now, std::chrono::milliseconds(100));
    if (auto sample = source_->nextSample(std::chrono::duration_cast<std::chrono::milliseconds>(slice))) {
      count(*sample);
      lastSample = Clock::now();
    } else if (Clock::now() - lastSample >= kQuiet) {
      *error = "no sample from the plug-in camera for " + std::to_string(kQuiet.count()) + " s";
      return false;
    }
  }
}

void PlugInClient::count(const CameraServiceSample& sample) {
  ++counts_.samples;
  if (sample.mediaSubtype == kCVPixelFormatType_422YpCbCr8) {
    ++counts_.liveFrames;
  } else if (sample.mediaSubtype == kCVPixelFormatType_32ARGB) {
    ++counts_.cards;
  }
  if (lastSequence_ && sample.sequenceNumber > *lastSequence_ + 1) {
    counts_.sequenceGaps += sample.sequenceNumber - *lastSequence_ - 1;
  }
  lastSequence_ = sample.sequenceNumber;
}

void PlugInClient::tallyLog() {
  // A line logged between the copy and the clear is not counted: a rare
  // tick too few, never one too many.
  const auto lines = log_.lines();
  log_.clear();
  for (const auto& line : lines) {
    if (line.text == kEmptyTick) ++counts_.emptyTicks;
    if (line.text == kFullQueue) ++counts_.fullQueueTicks;
  }
}

PlugInCounts PlugInClient::counts() {
  tallyLog();
  return counts_;
}

}  // namespace velmo::soak
