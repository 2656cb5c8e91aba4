/*
 * Connects to a Unix-domain socket and exchanges single packets with the service, as raw bytes or
 * as encoded messages. Messages are encoded and sent through the raw path; incoming packets are
 * polled for, then decoded, and a request reads on past samples until its answer comes. A failed
 * connection leaves the socket empty: sending then fails, receiving gives nothing, and waiting for
 * the close succeeds at once.
 */
#include "tests/platform/coremediaio/RawCameraClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace cmio::test {

RawCameraClient::RawCameraClient(const std::string& path) {
  UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds into zeroed memory, so the path stays
  // terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (s && ::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) socket_ = std::move(s);
}

bool RawCameraClient::sendBytes(const std::vector<std::uint8_t>& bytes) {
  if (!socket_) return false;
  // With MSG_NOSIGNAL a connection closed by the service makes the send fail instead of ending the
  // test process with SIGPIPE.
  return ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawCameraClient::sendMessage(const protocol::Message& message) {
  const auto bytes = protocol::encode(message);
  return bytes && sendBytes(*bytes);
}

std::optional<protocol::Message> RawCameraClient::receive(std::chrono::milliseconds timeout,
                                                          std::vector<UniqueFd>* fds) {
  if (!socket_) return std::nullopt;
  pollfd p{socket_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  ReceivedPacket packet;
  int error = 0;
  if (receivePacket(socket_.get(), protocol::kMaxMessageSize, &packet, &error) != PacketStatus::done) {
    return std::nullopt;
  }
  if (fds) *fds = std::move(packet.fds);
  return protocol::decode(packet.bytes).message;
}

std::optional<protocol::Message> RawCameraClient::ask(const protocol::Message& request) {
  if (!sendMessage(request)) return std::nullopt;
  // Every pass waits with receive's full default timeout, so that limit applies to each packet,
  // not to the whole request.
  for (;;) {
    auto message = receive();
    if (!message || !(std::holds_alternative<protocol::Sample>(*message) ||
                      std::holds_alternative<protocol::SlotSample>(*message))) {
      return message;
    }
  }
}

bool RawCameraClient::waitClosed(std::chrono::milliseconds timeout) {
  if (!socket_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Worked out anew on each pass, so packets that are thrown away, or an interrupted poll, do
    // not extend the total wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ReceivedPacket packet;
    int error = 0;
    const auto status = receivePacket(socket_.get(), protocol::kMaxMessageSize, &packet, &error);
    if (status == PacketStatus::closed || status == PacketStatus::failed) return true;
  }
}

}  // namespace cmio::test
