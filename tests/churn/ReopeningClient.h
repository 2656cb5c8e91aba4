#pragma once
// A camera client that keeps finding the camera again, as a camera-using
// application does when the camera goes away and comes back: on a thread of
// its own it connects to the extension's camera service by bundle
// identifier, starts its one stream and takes samples; when the connection
// ends (the extension's program died) it connects anew, trying every 10 ms
// while nothing answers. The camera service client itself does not
// reconnect, so this is the application's part.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/Mutex.h"

namespace velmo::churn {

class ReopeningClient {
 public:
  explicit ReopeningClient(std::string bundleIdentifier);
  ~ReopeningClient();  // stop()
  ReopeningClient(const ReopeningClient&) = delete;
  ReopeningClient& operator=(const ReopeningClient&) = delete;

  // Ends the thread (stopping the stream and saying bye when connected).
  void stop();

  // Waits until a live frame has come on the connection to the camera
  // service in process `servicePid`, the one being served; false when none
  // came within `timeout`. Only the current connection counts: process
  // numbers wrap around, and an earlier program may have had this one.
  bool waitForLiveFrameFrom(pid_t servicePid, std::chrono::milliseconds timeout) EXCLUDES(lock_);

  // Connections that got as far as a started stream, and those of them that ended.
  std::uint64_t streamsStarted() const EXCLUDES(lock_);
  std::uint64_t connectionsLost() const EXCLUDES(lock_);
  std::uint64_t liveFrames() const EXCLUDES(lock_);
  std::uint64_t cards() const EXCLUDES(lock_);
  // Why the last connection ended, for messages.
  std::string lastLoss() const EXCLUDES(lock_);

 private:
  void run();
  // Connects, starts the stream and takes samples until the connection ends.
  void serveOneConnection();
  void pause(std::chrono::milliseconds delay) EXCLUDES(lock_);
  bool stopping() const EXCLUDES(lock_);

  const std::string bundleIdentifier_;
  mutable Mutex lock_;
  std::condition_variable_any changed_;
  bool stopping_ GUARDED_BY(lock_) = false;
  pid_t currentService_ GUARDED_BY(lock_) = 0;  // 0 between connections
  std::uint64_t liveFramesFromCurrent_ GUARDED_BY(lock_) = 0;
  std::uint64_t streamsStarted_ GUARDED_BY(lock_) = 0;
  std::uint64_t connectionsLost_ GUARDED_BY(lock_) = 0;
  std::uint64_t liveFrames_ GUARDED_BY(lock_) = 0;
  std::uint64_t cards_ GUARDED_BY(lock_) = 0;
  std::string lastLoss_ GUARDED_BY(lock_);
  std::thread thread_;  // started last, joined by stop()
};

}  // namespace velmo::churn
