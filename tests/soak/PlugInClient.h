#pragma once
// The plug-in camera as a camera-using process of the soak uses it: the
// built bundle loaded from a plug-ins folder through the plug-in loader, its
// stream started and stopped on the main thread, its samples taken off the
// buffer queue with the real clock (the main run loop runs while it waits,
// so the link's retries fire) and counted. The ticks that queued nothing
// are read off the system log.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/coremediaio/client/CameraServiceSample.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tools/camera-client/PlugInCameraClient.h"

namespace velmo::soak {

struct PlugInCounts {
  std::uint64_t samples = 0;
  std::uint64_t liveFrames = 0;
  std::uint64_t cards = 0;
  std::uint64_t sequenceGaps = 0;  // samples numbered but never queued
  std::uint64_t emptyTicks = 0;    // ticks that found no payload to show (or dropped a backlog)
  std::uint64_t fullQueueTicks = 0;
  std::uint64_t silences = 0;          // spans of kQuiet or more without a sample while streaming
  std::uint64_t longestSilenceMs = 0;  // the longest span between two samples while streaming
  // Every tick that ran to its end.
  std::uint64_t ticks() const { return samples + emptyTicks + fullQueueTicks; }
};

class PlugInClient {
 public:
  // Loads the bundles of `folder` and takes the one camera's buffer queue.
  static std::unique_ptr<PlugInClient> load(const std::string& folder, std::string* error);
  PlugInClient(const PlugInClient&) = delete;
  PlugInClient& operator=(const PlugInClient&) = delete;

  bool start(std::string* error);
  bool stop(std::string* error);
  // Takes samples until `until`, counting the spans without one. At the
  // start of each silence the plug-in's last log lines go to standard
  // error, to show what its ticks were doing. Call on the main thread.
  void stream(std::chrono::steady_clock::time_point until);
  // Counts so far, the log's ticks included.
  PlugInCounts counts();

  // Thirty samples are due each second.
  static constexpr auto kQuiet = std::chrono::seconds(1);

 private:
  explicit PlugInClient(std::unique_ptr<camera::PlugInCameraClient> source) : source_(std::move(source)) {}
  void count(const CameraServiceSample& sample);
  // Moves the log's tick lines into the counts; the capture is emptied so
  // that an hour's lines are not held.
  void tallyLog();

  // The main thread owns everything here; the capture locks for itself.
  os::LogCapture log_;
  std::unique_ptr<camera::PlugInCameraClient> source_;
  PlugInCounts counts_;
  std::optional<std::uint64_t> lastSequence_;
  std::optional<std::chrono::steady_clock::time_point> lastSample_;  // within one start
};

}  // namespace velmo::soak
