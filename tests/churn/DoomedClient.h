#pragma once
// A camera client in a process of its own (velmo-doomed-client) that
// connects to the camera service, starts the stream and waits to be killed,
// as a camera-using application that crashes while it streams.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/UniqueFd.h"

namespace velmo::churn {

class DoomedClient {
 public:
  // The hello and the start of `streamID`, encoded once for every client.
  struct Packets {
    std::vector<std::uint8_t> hello;
    std::vector<std::uint8_t> startStream;
    static Packets forStream(const cmio::protocol::Uuid& streamID);
  };

  // Spawns the client; it connects to `socketPath` and starts at once.
  static std::optional<DoomedClient> spawn(const std::string& socketPath, const Packets& packets, std::string* error);
  DoomedClient(DoomedClient&& other) noexcept;
  DoomedClient& operator=(DoomedClient&&) = delete;
  ~DoomedClient();  // kill()

  // True once the service has answered its start (and so streams to it).
  bool waitStarted(std::chrono::milliseconds timeout, std::string* error);
  // SIGKILL, and the process reaped.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  DoomedClient(pid_t pid, cmio::UniqueFd report) : pid_(pid), report_(std::move(report)) {}

  pid_t pid_ = -1;
  cmio::UniqueFd report_;  // the child writes one byte here: '1' started, '0' refused or failed
};

}  // namespace velmo::churn
