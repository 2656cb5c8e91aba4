#pragma once
// A camera-service client that streams on a thread of its own and keeps
// count: samples, status cards and live frames, and the samples it missed
// (gaps in the stream's sample numbers, and what the service says it dropped
// for it).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/coremediaio/client/CameraServiceClient.h"

namespace velmo::churn {

class StreamingClient {
 public:
  // Connects to the service at `socketPath` and starts its one stream.
  static std::unique_ptr<StreamingClient> start(const std::string& socketPath, std::string* error);
  ~StreamingClient();  // stop()
  StreamingClient(const StreamingClient&) = delete;
  StreamingClient& operator=(const StreamingClient&) = delete;

  // Ends the thread, stops the stream and says bye.
  void stop();

  std::uint64_t samples() const { return samples_.load(); }
  std::uint64_t cards() const { return cards_.load(); }
  std::uint64_t liveFrames() const { return live_.load(); }
  std::uint64_t missed() const { return missed_.load(); }
  std::uint64_t droppedByService() const { return dropped_.load(); }
  // The failure that ended the thread early, if any (read after stop()).
  const std::string& failure() const { return failure_; }

 private:
  StreamingClient(std::unique_ptr<CameraServiceClient> client, CameraServiceClient::Uuid streamID);
  void run();

  std::unique_ptr<CameraServiceClient> client_;  // the thread's while it runs, then stop()'s
  const CameraServiceClient::Uuid streamID_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> samples_{0};
  std::atomic<std::uint64_t> cards_{0};
  std::atomic<std::uint64_t> live_{0};
  std::atomic<std::uint64_t> missed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::string failure_;  // written by the thread, read after it is joined
  std::thread thread_;
  bool stopped_ = false;  // caller of stop
};

}  // namespace velmo::churn
