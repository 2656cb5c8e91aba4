/*
 * Loads plug-ins, opens the selected camera's stream and waits for its samples. The constructors
 * fill the camera list once; select must come before start and nextSample, which use the stream it
 * creates.
 */
#include "tools/camera-client/PlugInCameraClient.h"

#include <thread>

#include "platform/corefoundation/CFRunLoop.h"
#include "tools/camera-client/PlugInFolder.h"

namespace velmo::camera {

PlugInCameraClient::PlugInCameraClient() : loader_(std::make_unique<cmio::PlugInLoader>()) {
  loader_->loadPlugInsFolders();
  cameras_ = loader_->cameras();
}

PlugInCameraClient::PlugInCameraClient(const std::string& folder) : loader_(std::make_unique<cmio::PlugInLoader>()) {
  loadPlugInFolder(*loader_, folder);
  cameras_ = loader_->cameras();
}

bool PlugInCameraClient::select(const cmio::PlugInCamera& camera, std::string* error) {
  stream_ = std::make_unique<PlugInCameraStream>(camera);
  return stream_->takeQueue(&PlugInCameraClient::queueAltered, nullptr, error);
}

void PlugInCameraClient::queueAltered(CMIOStreamID, void*, void*) {
  // Ends the waiting thread's run of the main run loop at once.
  CFRunLoopPerformBlock(CFRunLoopGetMain(), kCFRunLoopDefaultMode, [] {});
  // Queuing a block does not by itself wake a sleeping run loop.
  CFRunLoopWakeUp(CFRunLoopGetMain());
}

std::optional<CameraServiceSample> PlugInCameraClient::nextSample(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool onMainThread = CFRunLoopGetCurrent() == CFRunLoopGetMain();
  for (;;) {
    // Looks before checking the deadline, so a zero timeout still returns a queued sample.
    if (auto sample = stream_->dequeue()) return sample;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    // Waits at most 10 ms at a time, or less near the deadline: with 4 ms left, 4 ms.
    const double slice = std::min(0.01, std::chrono::duration<double>(left).count());
    // CFRunLoopRunInMode runs the calling thread's own loop, so other threads just sleep between
    // looks.
    if (onMainThread) {
      CFRunLoopRunInMode(kCFRunLoopDefaultMode, slice, true);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(slice));
    }
  }
}

}  // namespace velmo::camera
