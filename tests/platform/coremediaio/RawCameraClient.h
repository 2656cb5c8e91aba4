#pragma once
// A camera client that speaks raw packets, so tests can send what a real
// client never would and watch how the service answers.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/coremediaio/wire/CameraServiceProtocol.h"
#include "platform/coremediaio/wire/PacketSocket.h"
#include "platform/coremediaio/wire/UniqueFd.h"

namespace cmio::test {

class RawCameraClient {
 public:
  explicit RawCameraClient(const std::string& path);
  bool connected() const { return static_cast<bool>(socket_); }
  int fd() const { return socket_.get(); }

  bool sendBytes(const std::vector<std::uint8_t>& bytes);
  bool sendMessage(const protocol::Message& message);
  // The next packet, decoded (descriptors kept in `fds` when given).
  std::optional<protocol::Message> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                           std::vector<UniqueFd>* fds = nullptr);
  // Sends a request and returns the first packet that is not a sample (of either kind).
  std::optional<protocol::Message> ask(const protocol::Message& request);
  // True once the service has closed the connection (waits up to `timeout`,
  // throwing away whatever still arrives).
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  UniqueFd socket_;
};

}  // namespace cmio::test
