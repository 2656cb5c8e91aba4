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

#include "platform/coremediaio/CameraServiceSample.h"
#include "platform/os/log.h"
#include "tools/velmo-camera/PlugInCameraSource.h"

namespace velmo::soak {

struct PlugInCounts {
  std::uint64_t samples = 0;
  std::uint64_t liveFrames = 0;
  std::uint64_t cards = 0;
  std::uint64_t sequenceGaps = 0;  // samples numbered but never queued
  std::uint64_t emptyTicks = 0;    // ticks that found no payload to show (or dropped a backlog)
  std::uint64_t fullQueueTicks = 0;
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
  // Takes samples until `until`; false with *error when none came for
  // kQuiet while streaming. Call on the main thread.
  bool stream(std::chrono::steady_clock::time_point until, std::string* error);
  // Counts so far, the log's ticks included.
  PlugInCounts counts();

  static constexpr auto kQuiet = std::chrono::seconds(5);

 private:
  explicit PlugInClient(std::unique_ptr<camera::PlugInCameraSource> source) : source_(std::move(source)) {}
  void count(const CameraServiceSample& sample);
  // Moves the log's tick lines into the counts; the capture is emptied so
  // that an hour's lines are not held.
  void tallyLog();

  // The main thread owns everything here; the capture locks for itself.
  os::LogCapture log_;
  std::unique_ptr<camera::PlugInCameraSource> source_;
  PlugInCounts counts_;
  std::optional<std::uint64_t> lastSequence_;
};

}  // namespace velmo::soak
