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
// Threads: the source's own thread ("plugin-source") owns the stream and
// takes the queue's samples; the plug-in's tick thread only calls
// queueAltered.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "tools/camera-client/PlugInCameraStream.h"
#include "tools/velmo-pipewire/ThreadedCameraSource.h"

namespace velmo::pipewire {

class PlugInCameraSource final : public ThreadedCameraSource {
 public:
  // `camera` is borrowed from a loader that outlives this source.
  explicit PlugInCameraSource(cmio::PlugInCamera camera);
  ~PlugInCameraSource() override;

  std::string where() const override;

  // The camera's name, rate and size as the plug-in reports them (1280 x 720
  // '2vuy' at 30 when it does not say).
  static CameraDescription describe(const cmio::PlugInCamera& camera);

 private:
  static void queueAltered(CMIOStreamID stream, void* token, void* refCon);
  void run(CameraSink& sink) override;
  // Hands every queued sample to the sink.
  void drain(CameraSink& sink);

  camera::PlugInCameraStream stream_;          // the source's thread
  std::atomic<std::uint64_t> alterations_{0};  // changed through wake(); counts the queue's enqueues
};

}  // namespace velmo::pipewire
