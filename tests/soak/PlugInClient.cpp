#include "tests/soak/PlugInClient.h"

#include <algorithm>
#include <iostream>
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
  auto source = std::make_unique<camera::PlugInCameraClient>(folder);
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
  lastSample_.reset();
  return source_->start(error);
}

bool PlugInClient::stop(std::string* error) {
  const bool stopped = source_->stop(error);
  // What the last ticks queued is the client's to take and let go.
  while (auto sample = source_->nextSample(std::chrono::milliseconds(0))) count(*sample);
  tallyLog();
  return stopped;
}

void PlugInClient::stream(Clock::time_point until) {
  if (!lastSample_) lastSample_ = Clock::now();
  auto lastTally = Clock::now();
  bool silent = false;
  for (;;) {
    const auto now = Clock::now();
    if (now >= until) return;
    // While silent the lines pile up, so that they show the whole silence.
    if (!silent && now - lastTally >= std::chrono::seconds(1)) {
      tallyLog();
      lastTally = now;
    }
    const auto slice = std::min<Clock::duration>(until - now, std::chrono::milliseconds(100));
    if (auto sample = source_->nextSample(std::chrono::duration_cast<std::chrono::milliseconds>(slice))) {
      const auto at = Clock::now();
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at - *lastSample_);
      counts_.longestSilenceMs = std::max<std::uint64_t>(counts_.longestSilenceMs, gap.count());
      if (silent) {
        std::cerr << "velmo-soak: plug-in client: a sample again after " << gap.count() << " ms" << std::endl;
        silent = false;
      }
      count(*sample);
      lastSample_ = at;
    } else if (!silent && Clock::now() - *lastSample_ >= kQuiet) {
      silent = true;
      ++counts_.silences;
      const auto lines = log_.lines();
      std::cerr << "velmo-soak: plug-in client: no sample for " << kQuiet.count() << " s; the plug-in's last lines:\n";
      for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i) {
        std::cerr << "  " << lines[i].text << "\n";
      }
      std::cerr << std::flush;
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
