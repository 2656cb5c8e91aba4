#pragma once
// The camera plug-in under test: the built bundle loaded through the plug-in
// loader from a private plug-ins folder, its stream started and its samples
// taken off the stream's buffer queue; the link client's events read from
// the system log.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/corefoundation/CFBase.h"
#include "platform/coremedia/CMSampleBuffer.h"
#include "platform/coremedia/CMSimpleQueue.h"
#include "platform/coremediaio/plugins/PlugInLoader.h"
#include "platform/dispatch/test/TestClock.h"
#include "platform/os/log.h"
#include "platform/os/test/Capture.h"
#include "tests/faults/CameraUnderTest.h"
#include "tests/support/TestFolders.h"

namespace velmo::faults {

class PlugInCamera final : public CameraUnderTest {
 public:
  // `clock` is the test's; it must outlive the camera.
  explicit PlugInCamera(dispatch::TestClock& clock);
  ~PlugInCamera() override;

  std::string name() const override { return "plug-in"; }
  LinkRules linkRules() const override;
  std::chrono::nanoseconds tickInterval() const override;

  void warmUp() override;
  bool start(std::string* error) override;
  void stop() override;
  // The clock moves by the whole frame intervals in `delta` in one step,
  // which makes the one frame tick that merges their fires fall due; what is
  // left of `delta` is carried into the next call.
  bool advance(std::chrono::nanoseconds delta, std::vector<Picture>* pictures, std::string* error) override;

  std::size_t connectAttempts() const override;
  std::size_t linkDrops() const override;
  std::size_t payloadsReceived() const override;
  std::optional<long> lastDropCode() const override;
  bool waitForLinkDrops(std::size_t drops, std::chrono::milliseconds timeout) const override;
  bool waitForPayloads(std::size_t payloads, std::chrono::milliseconds timeout) const override;

 private:
  static void queueAltered(CMIOObjectID stream, void* token, void* refCon);
  // Ticks that ran to their end: a queued sample, or nothing to show.
  std::size_t ticksDone() const;
  bool waitForTicks(std::string* error);
  // True once the ticks due have run, waiting at most `patience`.
  bool ticksDoneWithin(std::chrono::milliseconds patience);
  void takeSamples(std::vector<Picture>* pictures);
  Picture classify(CMSampleBufferRef sample) const;
  std::size_t linesStartingWith(std::string_view prefix) const;

  dispatch::TestClock& clock_;  // moved by the test's thread only
  os::LogCapture log_;
  // The test's thread owns everything below; samplesQueued_ is counted on
  // the plug-in's tick.
  std::filesystem::path folder_;
  std::unique_ptr<velmo::test::TestFolders> folders_;  // from start() to stop()
  std::unique_ptr<cmio::PlugInLoader> loader_;
  cmio::PlugInCamera camera_;
  cf::Ref<CMSimpleQueueRef> queue_;
  bool streaming_ = false;
  std::atomic<std::size_t> samplesQueued_{0};
  std::size_t ticksDue_ = 0;
  std::chrono::nanoseconds carried_{0};
};

}  // namespace velmo::faults
