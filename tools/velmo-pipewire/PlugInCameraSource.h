#pragma once
// A camera of a plug-in loaded into this process (through the loader, from
// the plug-ins folder), behind the bridge's CameraSource. The camera is
// always there once loaded: it is found at start, its stream runs while
// streaming is wanted, and its samples arrive on its buffer queue, whose
// altered callback wakes the source's thread.
//
// The plug-in's link retries run on the process's main run loop: whoever
// owns the main thread must run it (velmo-pipewire's main does).
//
// Threads: the source's own thread ("plugin-source") takes the queue's
// samples and starts and stops the stream; the plug-in's tick thread only
// calls queueAltered. wakeLock_ guards the wake-up state.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/coremedia/CMSimpleQueue.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "tools/velmo-pipewire/CameraSource.h"

namespace velmo::pipewire {

class PlugInCameraSource final : public CameraSource {
 public:
  // `camera` is borrowed from a loader that outlives this source.
  explicit PlugInCameraSource(cmio::PlugInCamera camera);
  ~PlugInCameraSource() override;
  PlugInCameraSource(const PlugInCameraSource&) = delete;
  PlugInCameraSource& operator=(const PlugInCameraSource&) = delete;

  void start(CameraSink& sink) override;
  void stop() override;
  void setStreamingWanted(bool wanted) override;
  std::string where() const override;

  // The camera's name, rate and size as the plug-in reports them (1280 x 720
  // '2vuy' at 30 when it does not say).
  static CameraDescription describe(const cmio::PlugInCamera& camera);

  std::uint64_t streamStarts() const { return starts_.load(); }
  std::uint64_t streamStops() const { return stops_.load(); }

 private:
  static void queueAltered(CMIOStreamID stream, void* token, void* refCon);
  void run(CameraSink& sink);
  // Hands every queued sample to the sink.
  void drain(CameraSink& sink);
  void releaseQueued();

  const cmio::PlugInCamera camera_;
  cf::Ref<CMSimpleQueueRef> queue_;  // taken at start; dequeued on the source's thread only
  std::atomic<bool> wanted_{false};
  std::atomic<std::uint64_t> starts_{0}, stops_{0};
  std::mutex wakeLock_;
  std::condition_variable wake_;
  bool stopping_ = false;        // guarded by wakeLock_
  std::uint64_t alterations_ = 0;  // guarded by wakeLock_; counts the queue's enqueues
  std::thread thread_;           // started and joined by the owner's thread
};

}  // namespace velmo::pipewire
